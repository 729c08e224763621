#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "pkg/api/server/http/websocket.h"
#include "pkg/config/stdlog.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::transport::websocket {
namespace {

using Clock = std::chrono::steady_clock;

class Name final : public EventType {
 public:
  explicit Name(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }

 private:
  std::string name_;
};

// Threads that end on their own; the group joins them all when it is destroyed.
class Tasks {
 public:
  ~Tasks() { JoinAll(); }

  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    Prune();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          *done = true;
                        }),
                        done});
  }

  void JoinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Prune() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Task> threads_;
};

// A socket's outbound queue: only the loop puts events in and closes it.
class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full (or closed).
  bool Offer(Event event) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || events_.size() >= capacity_) return false;
      events_.push_back(std::move(event));
    }
    cv_.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  struct Tick {};
  struct Closed {};
  // The next event, Closed once the queue is closed and drained, or Tick at `until`.
  std::variant<Event, Closed, Tick> Next(Clock::time_point until) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return closed_ || !events_.empty(); })) return Tick{};
    if (events_.empty()) return Closed{};
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct Client {
  std::string id;
  std::shared_ptr<http::WebSocket> conn;
  SendQueue send;
  std::size_t inbound = 0;  // events read and not yet handled; guarded by the hub's inbox lock
  Client(std::string i, std::shared_ptr<http::WebSocket> c, std::size_t capacity)
      : id(std::move(i)), conn(std::move(c)), send(capacity) {}
};
using ClientPtr = std::shared_ptr<Client>;

void StdLogf(std::string_view format, const errors::error& err) {
  config::StdLog(fmt::format(fmt::runtime(format), errors::Text(err)));
}

}  // namespace

// The hub's state, shared with its tasks.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(logger::LoggerPtr logger, Limits limits) : logger_(std::move(logger)), limits_(limits) {
    callback_ = [log = logger_](const Event& e, const errors::error& err) {
      log->Errorf("[WARNING] Callback not defined.\nCatch error: {{{}}} on [{}] action\n", errors::Text(err),
                  e.EventType);
    };
  }

  std::map<std::string, EventHandlerPtr> handlers;
  std::function<void(const Event&, const errors::error&)> callback_;
  const logger::LoggerPtr logger_;
  const Limits limits_;

  // ---- queues reached from any task

  enum class Kind { Register, Unregister, Broadcast, Unicast, Shutdown };
  struct Command {
    Kind kind;
    ClientPtr client;
    Event event;
  };

  // Hands a command to the loop and waits until the loop has taken it.
  errors::error Put(Command command) {
    std::unique_lock lock(mu_);
    if (ended_) return kHubStopped;
    auto ticket = ++queued_;
    commands_.push_back(std::move(command));
    loop_cv_.notify_one();
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || ended_; });
    return taken_ >= ticket ? nullptr : kHubStopped;
  }

  // Queues an inbound event of `c`, waiting while the queue is full; dropped once the loop has
  // ended.
  void Receive(const ClientPtr& c, Event event) {
    std::unique_lock lock(mu_);
    space_cv_.wait(lock, [&] { return ended_ || received_.size() < limits_.queue_size; });
    if (ended_) return;
    received_.push_back({std::move(event), c});
    loop_cv_.notify_one();
  }

  // Waits until `c` has room for one more unhandled inbound event and takes it: a socket whose
  // handlers lag is not read meanwhile. False once the hub has ended.
  bool Reserve(const ClientPtr& c) {
    std::unique_lock lock(inbox_mu_);
    room_cv_.wait(lock, [&] { return stopping_ || c->inbound < limits_.queue_size; });
    if (stopping_) return false;
    ++c->inbound;
    return true;
  }

  // ---- the loop

  void Start(const context::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (started_) return;
      started_ = true;
    }
    ctx_ = ctx;
    std::weak_ptr<Hub> weak = weak_from_this();
    stop_on_cancel_ = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->End();
    });
    loop_ = std::thread([self = shared_from_this()] { self->Loop(); });
  }

  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    {
      std::lock_guard lock(inbox_mu_);
      stopping_ = true;
    }
    loop_cv_.notify_all();
    taken_cv_.notify_all();
    space_cv_.notify_all();
    room_cv_.notify_all();
  }

  // Ends the loop and every socket, and waits for all tasks.
  void Stop() {
    End();
    if (loop_.joinable()) loop_.join();
    for (const auto& c : Live()) {
      c->send.Close();
      c->conn->Close();
    }
    tasks_.JoinAll();
  }

  // A task that throws is logged; nothing escapes its thread.
  void Spawn(std::function<void()> fn) {
    tasks_.Spawn([fn = std::move(fn), log = logger_] {
      try {
        fn();
      } catch (const std::exception& e) {
        log->Errorf("[WEBSOCKET] a task failed: {}", e.what());
      } catch (...) {
        log->Error("[WEBSOCKET] a task failed");
      }
    });
  }

  void Track(const ClientPtr& c) {
    std::lock_guard lock(live_mu_);
    std::erase_if(live_, [](const auto& w) { return w.expired(); });
    live_.push_back(c);
  }

  struct Inbound {
    Event event;
    ClientPtr client;
  };
  void Dispatch(Inbound in);

 private:
  std::vector<ClientPtr> Live() {
    std::lock_guard lock(live_mu_);
    std::vector<ClientPtr> out;
    for (const auto& w : live_) {
      if (auto c = w.lock()) out.push_back(c);
    }
    return out;
  }

  void Loop() {
    bool inbound_first = false;
    for (;;) {
      std::optional<Command> command;
      std::optional<Inbound> inbound;
      {
        std::unique_lock lock(mu_);
        loop_cv_.wait(lock, [&] { return ended_ || !commands_.empty() || !received_.empty(); });
        if (ended_) break;
        inbound_first = !inbound_first;
        if (!received_.empty() && (inbound_first || commands_.empty())) {
          inbound = std::move(received_.front());
          received_.pop_front();
          space_cv_.notify_one();
        } else {
          command = std::move(commands_.front());
          commands_.pop_front();
          ++taken_;
          taken_cv_.notify_all();
        }
      }
      if (inbound) Dispatch(std::move(*inbound));
      if (command && !Run(std::move(*command))) break;
    }
    End();
  }

  // False for the shutdown signal.
  bool Run(Command c) {
    switch (c.kind) {
      case Kind::Register: clients_[c.client->id] = c.client; return true;
      case Kind::Unregister:
        if (auto it = clients_.find(c.client->id); it != clients_.end() && it->second == c.client) {
          clients_.erase(it);
          c.client->send.Close();
        }
        return true;
      case Kind::Broadcast:
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (it->second->send.Offer(c.event)) {
            ++it;
          } else {
            it->second->send.Close();
            it = clients_.erase(it);
          }
        }
        return true;
      case Kind::Unicast:
        if (auto it = clients_.find(c.event.SocketID); it != clients_.end() && !it->second->send.Offer(c.event)) {
          it->second->send.Close();
          clients_.erase(it);
        }
        return true;
      case Kind::Shutdown: return false;
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable loop_cv_, taken_cv_, space_cv_;
  std::deque<Command> commands_;
  std::deque<Inbound> received_;
  std::uint64_t queued_ = 0, taken_ = 0;
  bool ended_ = false, started_ = false;

  std::map<std::string, ClientPtr> clients_;  // the loop's own
  context::Context ctx_;
  context::OnCancelHandle stop_on_cancel_;
  std::thread loop_;

  std::mutex live_mu_;
  std::vector<std::weak_ptr<Client>> live_;

  // Inbound events waiting per socket id; one task drains each socket's events in order.
  std::mutex inbox_mu_;
  std::condition_variable room_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Inbound>> inbox_;
  void Drain(const std::string& id);
  errors::error Handle(const Event& e);

  Tasks tasks_;
};

void Hub::Dispatch(Inbound in) {
  std::string id = in.event.SocketID;
  {
    std::lock_guard lock(inbox_mu_);
    auto [it, idle] = inbox_.try_emplace(id);
    it->second.push_back(std::move(in));
    if (!idle) return;
  }
  Spawn([self = shared_from_this(), id] { self->Drain(id); });
}

void Hub::Drain(const std::string& id) {
  for (;;) {
    Inbound in;
    {
      std::lock_guard lock(inbox_mu_);
      auto it = inbox_.find(id);
      if (it->second.empty()) {
        inbox_.erase(it);
        return;
      }
      in = std::move(it->second.front());
      it->second.pop_front();
    }
    if (auto err = Handle(in.event)) {
      try {
        callback_(in.event, err);
      } catch (const std::exception& failure) {
        logger_->Errorf("[WEBSOCKET] the error handler failed on [{}]: {}", in.event.EventType, failure.what());
      } catch (...) {
        logger_->Errorf("[WEBSOCKET] the error handler failed on [{}]", in.event.EventType);
      }
    }
    {
      std::lock_guard lock(inbox_mu_);
      --in.client->inbound;
    }
    room_cv_.notify_all();
  }
}

errors::error Hub::Handle(const Event& e) {
  if (e.EventType.empty()) return kUnsupportedEventType;
  if (e.SocketID.empty()) return kUndefinedClient;
  auto it = handlers.find(e.EventType);
  if (it == handlers.end()) return kUnsupportedEventType;
  try {
    return it->second->Handle(ctx_, e);
  } catch (const std::exception& failure) {
    return errors::New(fmt::format("event handler failed: {}", failure.what()));
  } catch (...) {
    return errors::New("event handler failed");
  }
}

namespace {

void Reader(const std::shared_ptr<Hub>& hub, const ClientPtr& c) {
  auto& conn = *c->conn;
  auto wait = hub->limits_.pong_wait;
  conn.SetMaxMessageSize(hub->limits_.max_message_size);
  conn.SetReadDeadline(Clock::now() + wait);
  conn.SetPongHandler([&conn, wait](std::string_view) { conn.SetReadDeadline(Clock::now() + wait); });
  for (;;) {
    auto message = conn.Read();
    if (!message) {
      auto code = conn.CloseCode();
      if (code && *code != http::kCloseGoingAway && *code != http::kCloseAbnormal) StdLogf("error: {}", message.err());
      break;
    }
    auto event = DecodeEvent(message->data);
    if (!event) {
      StdLogf("error unmarshal message: {}\n", event.err());
      continue;
    }
    event->SocketID = c->id;
    if (!hub->Reserve(c)) break;
    hub->Receive(c, std::move(*event));
  }
  conn.SetPongHandler(nullptr);
  (void)hub->Put({Hub::Kind::Unregister, c, {}});
  conn.Close();
}

void Writer(const std::shared_ptr<Hub>& hub, const ClientPtr& c) {
  auto& conn = *c->conn;
  const auto& limits = hub->limits_;
  auto tick = Clock::now() + limits.ping_period;
  for (;;) {
    auto next = c->send.Next(tick);
    conn.SetWriteDeadline(Clock::now() + limits.write_wait);
    if (std::holds_alternative<SendQueue::Tick>(next)) {
      tick = Clock::now() + limits.ping_period;
      if (conn.Ping()) break;
    } else if (std::holds_alternative<SendQueue::Closed>(next)) {
      if (auto err = conn.WriteClose()) StdLogf("error writing close message for ws client: {}\n", err);
      break;
    } else {
      const auto& e = std::get<Event>(next);
      if (auto err = conn.WriteText(EncodeEvent(c->id, e.EventType, e.Payload))) {
        StdLogf("error writing message for ws client: {}\n", err);
        break;
      }
    }
  }
  conn.Close();
}

class Server final : public Service {
 public:
  explicit Server(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  ~Server() override { hub_->Stop(); }

  errors::error Accept(http::ResponseWriter& w, http::Request& r, const std::string& socket_id) override {
    http::WebSocketOptions options{hub_->limits_.check_origin, hub_->limits_.max_message_size};
    auto conn = http::AcceptWebSocket(w, r, options);
    if (!conn) return conn.err();
    auto c = std::make_shared<Client>(socket_id, std::shared_ptr<http::WebSocket>(std::move(*conn)),
                                      hub_->limits_.queue_size);
    if (auto err = hub_->Put({Hub::Kind::Register, c, {}})) {
      c->conn->Close();
      return err;
    }
    hub_->Track(c);
    hub_->Spawn([hub = hub_, c] { Writer(hub, c); });
    hub_->Spawn([hub = hub_, c] { Reader(hub, c); });
    return nullptr;
  }

  errors::error Broadcast(const EventType& type, const Payload& payload) override {
    return Send(Hub::Kind::Broadcast, {}, type, payload);
  }

  errors::error Unicast(const std::string& socket_id, const EventType& type, const Payload& payload) override {
    return Send(Hub::Kind::Unicast, socket_id, type, payload);
  }

  errors::error RegisterHandlers(const std::vector<Options>& options) override {
    for (const auto& o : options) {
      if (auto err = o.apply(*hub_)) return err;
    }
    return nullptr;
  }

  void Serve(const context::Context& ctx) override { hub_->Start(ctx); }

  errors::error Shutdown() override {
    (void)hub_->Put({Hub::Kind::Shutdown, nullptr, {}});
    return nullptr;
  }

 private:
  errors::error Send(Hub::Kind kind, std::string socket_id, const EventType& type, const Payload& payload) {
    auto name = type.String();
    if (name.empty()) return kUnsupportedEventType;
    auto json = payload.Encode();
    if (!json) return json.err();
    return hub_->Put({kind, nullptr, Event{std::move(socket_id), std::move(name), std::move(*json)}});
  }

  std::shared_ptr<Hub> hub_;
};

}  // namespace

Options Handler(const EventType& type, EventHandlerPtr handler) {
  return Options([name = type.String(), handler = std::move(handler)](Hub& hub) -> errors::error {
    if (name.empty()) return kUnsupportedEventType;
    if (!handler) return kInvalidEventHandler;
    hub.handlers[name] = handler;
    return nullptr;
  });
}

Options ErrorNotify(const EventType& type, ErrHandlerPtr handler) {
  return Options([name = type.String(), handler = std::move(handler)](Hub& hub) -> errors::error {
    if (name.empty()) return kUnsupportedEventType;
    if (!handler) return kInvalidErrorHandler;
    hub.callback_ = [name, handler, log = hub.logger_](const Event& e, const errors::error& err) {
      if (handler->Handle(Name(name), e, err)) log->Error(err);
    };
    return nullptr;
  });
}

ServicePtr NewService(const context::Context&, logger::LoggerPtr logger, Limits limits) {
  return std::make_shared<Server>(std::make_shared<Hub>(std::move(logger), limits));
}

}  // namespace kova::transport::websocket
