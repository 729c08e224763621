#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/background/background.h"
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

struct Client {
  Client(std::string i, std::shared_ptr<Conn> c, std::size_t capacity)
      : id(std::move(i)), conn(std::move(c)), capacity(capacity) {}

  const std::string id;
  const std::shared_ptr<Conn> conn;
  const std::size_t capacity;

  // The outbound side: only the loop queues events and closes the queue; one write at a time.
  std::mutex mu;
  std::deque<Event> out;
  bool closed = false;          // the queue is closed: a close frame follows what is queued
  bool busy = false;            // a write is under way
  bool ping_due = false;        // a ping goes before the next event
  bool ended = false;           // the writer has stopped
  Clock::time_point next_ping;  // the loop's own

  // The inbound side, guarded by the hub's inbox lock.
  std::size_t inbound = 0;  // events read and not yet handled
  bool paused = false;      // not read until its events drain
};
using ClientPtr = std::shared_ptr<Client>;

void StdLogf(std::string_view format, const errors::error& err) {
  config::StdLog(fmt::format(fmt::runtime(format), errors::Text(err)));
}

// The open sockets by socket id, oldest first, and how many may be open.
class Sockets {
 public:
  explicit Sockets(const Limits& limits) : limits_(limits) {}

  // Takes a place for a socket about to be upgraded; false when every place is taken.
  bool Reserve() {
    std::lock_guard lock(mu_);
    if (open_ + reserved_ >= limits_.max_sockets) return false;
    ++reserved_;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    --reserved_;
  }
  // Counts `c` open in its reserved place. Gives the oldest sockets of its id past the number
  // one id may hold; they are to be closed.
  std::vector<ClientPtr> Add(const ClientPtr& c) {
    std::lock_guard lock(mu_);
    --reserved_;
    ++open_;
    auto& mine = by_id_[c->id];
    mine.push_back(c);
    std::vector<ClientPtr> evicted;
    while (mine.size() > std::max<std::size_t>(limits_.max_per_session, 1)) {
      evicted.push_back(mine.front());
      mine.pop_front();
    }
    return evicted;
  }
  // `c` has ended.
  void Remove(const ClientPtr& c) {
    std::lock_guard lock(mu_);
    --open_;
    auto it = by_id_.find(c->id);
    if (it == by_id_.end()) return;
    std::erase(it->second, c);
    if (it->second.empty()) by_id_.erase(it);
  }
  std::vector<ClientPtr> All() {
    std::lock_guard lock(mu_);
    std::vector<ClientPtr> out;
    for (const auto& [id, list] : by_id_) out.insert(out.end(), list.begin(), list.end());
    return out;
  }

 private:
  const Limits& limits_;
  std::mutex mu_;
  std::map<std::string, std::deque<ClientPtr>> by_id_;
  std::size_t open_ = 0, reserved_ = 0;
};

}  // namespace

// The hub's state, shared with what runs on behalf of its sockets. The sockets' reads and writes
// run on the listener's I/O threads and take no thread of their own; inbound events are handled
// on a fixed set of threads, one event of a socket id at a time.
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(logger::LoggerPtr logger, Limits limits)
      : logger_(std::move(logger)), limits_(limits), sockets_(limits_), workers_("the websocket handlers") {
    callback_ = [log = logger_](const Event& e, const errors::error& err) {
      log->Errorf("[WARNING] Callback not defined.\nCatch error: {{{}}} on [{}] action\n", errors::Text(err),
                  e.EventType);
    };
  }

  std::map<std::string, EventHandlerPtr> handlers;
  std::function<void(const Event&, const errors::error&)> callback_;
  const logger::LoggerPtr logger_;
  const Limits limits_;
  Sockets sockets_;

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

  // Hands a command to the loop without waiting; dropped once the loop has ended.
  void Post(Command command) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ++queued_;
    commands_.push_back(std::move(command));
    loop_cv_.notify_one();
  }

  // ---- the loop

  errors::error Start(const context::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (started_) return nullptr;
      started_ = true;
    }
    ctx_ = ctx;
    if (auto err = workers_.Start(limits_.handler_threads)) return err;
    auto loop = background::NewThread("the websocket hub", [self = shared_from_this()] { self->Loop(); });
    if (!loop) {
      End();
      workers_.Stop();
      return loop.err();
    }
    loop_ = std::move(*loop);
    std::weak_ptr<Hub> weak = weak_from_this();
    stop_on_cancel_ = ctx.OnCancel([weak] {
      if (auto self = weak.lock()) self->End();
    });
    return nullptr;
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
  }

  // Ends the loop and every socket, and waits for the handlers.
  void Stop() {
    End();
    if (loop_.joinable()) loop_.join();
    for (const auto& c : sockets_.All()) c->conn->Close();
    workers_.Stop();
  }

  // ---- one socket

  void Open(const ClientPtr& c) {
    for (const auto& old : sockets_.Add(c)) old->conn->Close();
    auto& conn = *c->conn;
    conn.SetMaxMessageSize(limits_.max_message_size);
    conn.SetReadDeadline(Clock::now() + limits_.pong_wait);
    conn.SetPongHandler(
        [&conn, wait = limits_.pong_wait](std::string_view) { conn.SetReadDeadline(Clock::now() + wait); });
    ReadNext(c);
  }

  // Offers an event to the socket's queue without waiting; false when the queue is full.
  bool Offer(const ClientPtr& c, Event e) {
    {
      std::lock_guard lock(c->mu);
      if (c->ended) return true;  // its reader is about to end it
      if (c->closed || c->out.size() >= c->capacity) return false;
      c->out.push_back(std::move(e));
    }
    Kick(c);
    return true;
  }
  void CloseQueue(const ClientPtr& c) {
    {
      std::lock_guard lock(c->mu);
      c->closed = true;
    }
    Kick(c);
  }

 private:
  void Loop() {
    const auto sweep_every =
        std::clamp<Clock::duration>(limits_.ping_period / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    auto next_sweep = Clock::now() + sweep_every;
    for (;;) {
      std::optional<Command> command;
      {
        std::unique_lock lock(mu_);
        loop_cv_.wait_until(lock, next_sweep, [&] { return ended_ || !commands_.empty(); });
        if (ended_) break;
        if (!commands_.empty()) {
          command = std::move(commands_.front());
          commands_.pop_front();
          ++taken_;
          taken_cv_.notify_all();
        }
      }
      if (command && !Run(*command)) break;
      if (auto now = Clock::now(); now >= next_sweep) {
        Sweep(now);
        next_sweep = now + sweep_every;
      }
    }
    End();
  }

  // Pings the sockets whose time has come.
  void Sweep(Clock::time_point now) {
    for (const auto& c : sockets_.All()) {
      if (c->next_ping == Clock::time_point{}) c->next_ping = now + limits_.ping_period;
      if (now < c->next_ping) continue;
      c->next_ping = now + limits_.ping_period;
      {
        std::lock_guard lock(c->mu);
        if (c->ended) continue;
        c->ping_due = true;
      }
      Kick(c);
    }
  }

  // False for the shutdown signal.
  bool Run(const Command& c) {
    switch (c.kind) {
      case Kind::Register: clients_[c.client->id] = c.client; return true;
      case Kind::Unregister:
        if (auto it = clients_.find(c.client->id); it != clients_.end() && it->second == c.client) {
          clients_.erase(it);
          CloseQueue(c.client);
        }
        return true;
      case Kind::Broadcast:
        for (auto it = clients_.begin(); it != clients_.end();) {
          if (Offer(it->second, c.event)) {
            ++it;
          } else {
            CloseQueue(it->second);
            it = clients_.erase(it);
          }
        }
        return true;
      case Kind::Unicast:
        if (auto it = clients_.find(c.event.SocketID); it != clients_.end() && !Offer(it->second, c.event)) {
          CloseQueue(it->second);
          clients_.erase(it);
        }
        return true;
      case Kind::Shutdown: return false;
    }
    return true;
  }

  // ---- the writer of a socket: one operation at a time, each started when the last has ended

  void Kick(const ClientPtr& c) {
    {
      std::lock_guard lock(c->mu);
      if (c->busy || c->ended) return;
      c->busy = true;
    }
    Pump(c);
  }

  // Starts the next write of a socket whose writer is marked busy.
  void Pump(const ClientPtr& c) {
    enum class Op { Ping, Text, Close } op;
    std::string text;
    {
      std::lock_guard lock(c->mu);
      if (c->ended) {
        c->busy = false;
        return;
      }
      if (c->ping_due) {
        c->ping_due = false;
        op = Op::Ping;
      } else if (!c->out.empty()) {
        const Event& e = c->out.front();
        text = EncodeEvent(c->id, e.EventType, e.Payload);
        c->out.pop_front();
        op = Op::Text;
      } else if (c->closed) {
        op = Op::Close;
      } else {
        c->busy = false;
        return;
      }
    }
    c->conn->SetWriteDeadline(Clock::now() + limits_.write_wait);
    auto self = shared_from_this();
    switch (op) {
      case Op::Ping:
        return c->conn->Ping([self, c](const errors::error& err) { err ? self->EndWriter(c) : self->Pump(c); });
      case Op::Text:
        return c->conn->WriteText(std::move(text), [self, c](const errors::error& err) {
          if (!err) return self->Pump(c);
          StdLogf("error writing message for ws client: {}\n", err);
          self->EndWriter(c);
        });
      case Op::Close:
        return c->conn->WriteClose(std::nullopt, [self, c](const errors::error& err) {
          if (err) StdLogf("error writing close message for ws client: {}\n", err);
          self->EndWriter(c);
        });
    }
  }

  // A writer that stops closes the connection, which ends the reader.
  void EndWriter(const ClientPtr& c) {
    {
      std::lock_guard lock(c->mu);
      c->ended = true;
      c->busy = false;
      c->out.clear();
    }
    c->conn->Close();
  }

  // ---- the reader of a socket

  void ReadNext(const ClientPtr& c) {
    c->conn->Read([self = shared_from_this(), c](errors::Result<Message> m) { self->OnRead(c, std::move(m)); });
  }

  void OnRead(const ClientPtr& c, errors::Result<Message> message) {
    if (!message) {
      auto code = c->conn->CloseCode();
      if (code && *code != kCloseGoingAway && *code != kCloseAbnormal) StdLogf("error: {}", message.err());
      return EndReader(c);
    }
    auto event = DecodeEvent(message->data);
    if (!event) {
      StdLogf("error unmarshal message: {}\n", event.err());
      return ReadNext(c);
    }
    event->SocketID = c->id;
    if (Dispatch(c, std::move(*event))) ReadNext(c);
  }

  // A reader that ends takes the socket out of the map and closes the connection; its writer
  // has nothing more to send.
  void EndReader(const ClientPtr& c) {
    c->conn->SetPongHandler(nullptr);
    sockets_.Remove(c);
    Post({Kind::Unregister, c, {}});
    {
      std::lock_guard lock(c->mu);
      c->ended = true;
      c->out.clear();
    }
    c->conn->Close();
  }

  // ---- inbound events, handled off the loop

  struct Inbound {
    Event event;
    ClientPtr client;
  };

  // Queues an inbound event for its socket id; false when the socket is not to be read until its
  // events drain (or the hub has ended).
  bool Dispatch(const ClientPtr& c, Event event) {
    bool fresh;
    bool more;
    {
      std::lock_guard lock(inbox_mu_);
      if (stopping_) return false;
      auto [it, added] = inbox_.try_emplace(c->id);
      it->second.push_back({std::move(event), c});
      fresh = added;
      more = ++c->inbound < limits_.queue_size;
      c->paused = !more;
    }
    if (fresh) workers_.Post([self = shared_from_this(), id = c->id] { self->HandleNext(id); });
    return more;
  }

  // Handles the oldest event of a socket id, then gives the id's next event to the back of the
  // workers' queue, so that one busy id never keeps the others waiting.
  void HandleNext(const std::string& id) {
    Inbound in;
    {
      std::lock_guard lock(inbox_mu_);
      auto& queue = inbox_.at(id);
      in = std::move(queue.front());
      queue.pop_front();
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
    bool again = false;
    bool resume = false;
    {
      std::lock_guard lock(inbox_mu_);
      auto it = inbox_.find(id);
      if (it->second.empty()) {
        inbox_.erase(it);
      } else {
        again = true;
      }
      --in.client->inbound;
      resume = in.client->paused && !stopping_;
      in.client->paused = false;
    }
    if (again) workers_.Post([self = shared_from_this(), id] { self->HandleNext(id); });
    if (resume) ReadNext(in.client);
  }

  errors::error Handle(const Event& e);

  std::mutex mu_;
  std::condition_variable loop_cv_, taken_cv_;
  std::deque<Command> commands_;
  std::uint64_t queued_ = 0, taken_ = 0;
  bool ended_ = false, started_ = false;

  std::map<std::string, ClientPtr> clients_;  // the loop's own
  context::Context ctx_;
  context::OnCancelHandle stop_on_cancel_;
  std::thread loop_;

  std::mutex inbox_mu_;
  bool stopping_ = false;
  std::map<std::string, std::deque<Inbound>> inbox_;
  background::Workers workers_;
};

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

class Server final : public Service {
 public:
  explicit Server(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  ~Server() override { hub_->Stop(); }

  errors::error Accept(Upgrade& upgrade, const std::string& socket_id) override {
    if (!hub_->sockets_.Reserve()) {
      upgrade.Refuse(503, "Too many websockets are open");
      return kTooManySockets;
    }
    auto conn = upgrade.Accept({hub_->limits_.check_origin, hub_->limits_.max_message_size});
    if (!conn) {
      hub_->sockets_.Release();
      return conn.err();
    }
    auto c = std::make_shared<Client>(socket_id, std::shared_ptr<Conn>(std::move(*conn)), hub_->limits_.queue_size);
    if (auto err = hub_->Put({Hub::Kind::Register, c, {}})) {
      hub_->sockets_.Release();
      c->conn->Close();
      return err;
    }
    hub_->Open(c);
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

  errors::error Serve(const context::Context& ctx) override { return hub_->Start(ctx); }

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
