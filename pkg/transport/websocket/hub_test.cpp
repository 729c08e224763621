/*
 * Drives the hub from outside, mostly over real connections to a local listener, and checks what
 * arrives at each end. What a client sends passes through the hub's handler threads to a recording
 * handler, or to a recording error handler when it fails; what a test broadcasts or addresses is
 * read back from the client. The helpers' waits give up after a few seconds and return what they
 * have, so tests check the count before they look at the contents. Where the hub gives no signal
 * to wait for, tests sleep or poll.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/server/http/websocket.h"
#include "pkg/background/testing.h"
#include "pkg/logger/testing.h"
#include "pkg/transport/websocket/test_client.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::transport::websocket {
namespace {

using testing::Client;
using testing::Listener;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class Type final : public EventType {
 public:
  explicit Type(std::string n) : n_(std::move(n)) {}
  std::string String() const override { return n_; }

 private:
  std::string n_;
};

// Keeps the inbound events it is handed; "slow" events wait until released.
class Recorder final : public EventHandler {
 public:
  // An event passes three steps in order: the slow wait, the throw, the record. A call that
  // returns `fail` has therefore recorded its event, while one that throws has not.
  errors::error Handle(const context::Context&, const Event& e) override {
    std::unique_lock lock(mu);
    if (e.EventType == "slow") {
      slow_started = true;
      cv.notify_all();
      // The wait gives up the lock, so other handler threads can record meanwhile. It has no time
      // limit: a test that sends a slow event must call Release, or stopping the hub would wait
      // for this handler for good.
      cv.wait(lock, [&] { return released; });
    }
    if (throws) throw std::runtime_error("boom");
    events.push_back(e);
    cv.notify_all();
    return fail;
  }
  // Waits until `n` events have been handled.
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    // On timeout this returns the events so far instead of failing, so the caller must check the
    // size.
    cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
    return events;
  }
  bool WaitSlowStarted() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return slow_started; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  bool slow_started = false, released = false;
  errors::error fail;
  std::atomic<bool> throws = false;
};

class Failures final : public ErrHandler {
 public:
  errors::error Handle(const EventType& type, const Event& e, const errors::error& err) override {
    std::lock_guard lock(mu);
    // Keeps the name given to ErrorNotify, the type of the failed event and the error text, in
    // that order; tests pick them by index.
    seen.push_back({type.String(), e.EventType, errors::Text(err)});
    cv.notify_all();
    return nullptr;
  }
  std::vector<std::vector<std::string>> WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> seen;
};

// A hub behind a listener; "/api/ws?id=X" opens a socket with id X.
// The hub goes before the listener: its sockets must not outlive the listener.
struct Fixture {
  explicit Fixture(Limits limits = {}, bool notify = true) {
    // The handler reads `hub` when a request comes in, not now, so the listener can exist before
    // the hub as long as no client connects until the constructor is done.
    listener = std::make_unique<Listener>(api::server::http::HandlerFunc([this](auto& w, auto& r) {
      auto q = r.Query();
      api::server::http::RequestUpgrade upgrade(w, r);
      // Accept succeeds after the loop has taken the socket's registration, and the loop runs
      // commands in order. A send made once `accepted` has risen therefore finds the socket. A
      // refused socket is not counted.
      if (hub->Accept(upgrade, q["id"].empty() ? "" : q["id"].front())) return;
      std::lock_guard lock(mu);
      ++accepted;
      cv.notify_all();
    }));
    hub = NewService(context::Background(), log, limits);
    std::vector<Options> options = {Handler(Type("ping"), recorder), Handler(Type("slow"), recorder)};
    if (notify) options.push_back(ErrorNotify(Type("errorNotify"), failures));
    EXPECT_EQ(hub->RegisterHandlers(options), nullptr);
    EXPECT_EQ(hub->Serve(context::Background()), nullptr);
  }
  // The listener's handler threads use the hub: they end first.
  ~Fixture() { listener.reset(); }
  // A socket that the hub has registered.
  std::unique_ptr<Client> Open(const std::string& id, const Client::Options& options = {}) {
    // The count is read before connecting, since the server may accept before the client's
    // constructor returns, and the lock is dropped so that the handler can raise it. Two calls at
    // once could each take the other's socket for their own.
    std::unique_lock lock(mu);
    auto before = accepted;
    lock.unlock();
    auto c = std::make_unique<Client>(listener->Port(), "/api/ws?id=" + id, options);
    // A refused socket fails here and then sits out the full five seconds below, so tests that
    // expect a refusal create a Client directly.
    EXPECT_TRUE(c->open) << c->status;
    lock.lock();
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return accepted > before; }));
    return c;
  }

  std::mutex mu;
  std::condition_variable cv;
  int accepted = 0;

  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Failures> failures = std::make_shared<Failures>();
  std::unique_ptr<Listener> listener;
  ServicePtr hub;
};

// Expected text comes from the encoder itself, so tests that use this check delivery and not the
// format; literals elsewhere pin the format down.
std::string Wire(const std::string& id, const std::string& type, const std::string& payload) {
  return EncodeEvent(id, type, payload);
}

TEST(Hub, DeliversBroadcastsAndAddressedSends) {
  Fixture f;
  EXPECT_EQ(f.hub->Broadcast(Type("nobody"), 1), nullptr);  // no socket yet: nothing happens
  auto a = f.Open("a");
  auto b = f.Open("b");

  EXPECT_EQ(f.hub->Broadcast(Type("userDeleted"), std::vector<std::string>{"u1", "<x>"}), nullptr);
  EXPECT_EQ(a->Read(), R"({"socketID":"a","eventType":"userDeleted","payload":["u1","\u003cx\u003e"]})"
                       "\n");
  EXPECT_EQ(b->Read(), R"({"socketID":"b","eventType":"userDeleted","payload":["u1","\u003cx\u003e"]})"
                       "\n");

  EXPECT_EQ(f.hub->Unicast("nobody", Type("t"), "lost"), nullptr);
  EXPECT_EQ(f.hub->Unicast("b", Type("t"), "for b"), nullptr);
  EXPECT_EQ(f.hub->Unicast("a", Type("t"), Payload::Raw(R"({"k":"a&b"})")), nullptr);
  EXPECT_EQ(a->Read(), Wire("a", "t", R"({"k":"a\u0026b"})"));
  EXPECT_EQ(b->Read(), Wire("b", "t", R"("for b")"));
  EXPECT_EQ(a->Read(300ms), std::nullopt);  // b's event never reached a
}

TEST(Hub, RefusesSendsItCannotMake) {
  Fixture f;
  EXPECT_TRUE(errors::Is(f.hub->Broadcast(Type(""), 1), kUnsupportedEventType));
  EXPECT_TRUE(errors::Is(f.hub->Unicast("a", Type(""), 1), kUnsupportedEventType));
  // Encoding runs in the caller before anything is queued, so a payload with no JSON form comes
  // back as this call's own error.
  EXPECT_NE(f.hub->Broadcast(Type("t"), errors::New("x")), nullptr);
  EXPECT_NE(f.hub->Broadcast(Type("t"), std::numeric_limits<double>::quiet_NaN()), nullptr);
}

TEST(Hub, LaterSocketUnderTheSameIDTakesOver) {
  Fixture f;
  auto first = f.Open("s");
  auto second = f.Open("s");
  EXPECT_EQ(f.hub->Unicast("s", Type("t"), 1), nullptr);
  EXPECT_EQ(second->Read(), Wire("s", "t", "1"));
  first.reset();  // the earlier one leaves; the later one stays registered
  // Nothing shows when the loop has handled the first socket's departure, so the test allows it
  // time. That command removes the map entry only if it still holds the same client, which is what
  // keeps the second socket reachable.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.hub->Unicast("s", Type("t"), 2), nullptr);
  EXPECT_EQ(second->Read(), Wire("s", "t", "2"));
}

TEST(Hub, BoundsInboundMessages) {
  Fixture f;
  auto c = f.Open("c");
  // Builds a message of exactly `size` bytes: the head takes 31 and the closing quote and brace 2,
  // so 512 leaves 479 for the filler. A size below 33 would wrap around.
  auto message = [](std::size_t size) {
    std::string head = R"({"eventType":"ping","payload":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // The default limit is inclusive: 512 bytes are handled, and one byte more ends the socket with
  // 1009, the protocol's code for a message too big.
  ASSERT_TRUE(c->Send(message(512)));
  EXPECT_EQ(f.recorder->WaitFor(1).size(), 1u);
  ASSERT_TRUE(c->Send(message(513)));
  EXPECT_TRUE(c->Ends());
  EXPECT_EQ(c->CloseCode(), 1009);
}

TEST(Hub, ReadsInboundEvents) {
  Fixture f;
  auto c = f.Open("mine");
  // Text that does not parse is logged and skipped without ending the socket, so the next message
  // is the first one recorded.
  ASSERT_TRUE(c->Send("not json"));
  // One message covers four rules: the hub's own id replaces the claimed one, field names match in
  // any letter case, the unknown member is ignored, and so is the second object.
  ASSERT_TRUE(c->Send(R"({"socketID":"other","EventType":"ping","payload":{"deviceID":"d1"},"x":1} {"y":2})"));
  auto events = f.recorder->WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SocketID, "mine");
  EXPECT_EQ(events[0].EventType, "ping");
  EXPECT_EQ(events[0].Payload, R"({"deviceID":"d1"})");

  // Neither message reaches the recorder: one names a type without a handler, the other has no
  // type. Events of one id are handled one at a time, so the failures arrive in sending order.
  ASSERT_TRUE(c->Send(R"({"eventType":"unknown"})"));
  ASSERT_TRUE(c->Send(R"({"payload":1})"));
  auto failed = f.failures->WaitFor(2);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], (std::vector<std::string>{"errorNotify", "unknown", "event type is unsupported"}));
  EXPECT_EQ(failed[1], (std::vector<std::string>{"errorNotify", "", "event type is unsupported"}));

  f.recorder->fail = errors::New("handler failed");
  ASSERT_TRUE(c->Send(R"({"eventType":"ping"})"));
  EXPECT_EQ(f.failures->WaitFor(3).at(2)[2], "handler failed");

  // A handler that throws is reported like one that fails, and the socket goes on.
  f.recorder->throws = true;
  ASSERT_TRUE(c->Send(R"({"eventType":"ping"})"));
  EXPECT_EQ(f.failures->WaitFor(4).at(3)[2], "event handler failed: boom");
  f.recorder->throws = false;
  f.recorder->fail = nullptr;
  ASSERT_TRUE(c->Send(R"({"eventType":"ping"})"));
  // Three are the first ping, the one that was recorded before its handler returned an error, and
  // this one; the throwing call left none.
  EXPECT_EQ(f.recorder->WaitFor(3).size(), 3u);
}

TEST(Hub, HandlesInboundEventsOffTheLoop) {
  Fixture f;
  auto slow = f.Open("slow");
  auto fast = f.Open("fast");
  ASSERT_TRUE(slow->Send(R"({"eventType":"slow"})"));
  // From here one handler thread is held until Release, so the test needs at least two of them.
  ASSERT_TRUE(f.recorder->WaitSlowStarted());
  // While the slow handler waits, the other socket's event is handled and sends go on.
  ASSERT_TRUE(fast->Send(R"({"eventType":"ping"})"));
  auto events = f.recorder->WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].SocketID, "fast");
  EXPECT_EQ(f.hub->Unicast("fast", Type("t"), 1), nullptr);
  EXPECT_EQ(fast->Read(), Wire("fast", "t", "1"));
  f.recorder->Release();
  EXPECT_EQ(f.recorder->WaitFor(2).size(), 2u);
}

TEST(Hub, StopsReadingASocketUntilItsEventsDrain) {
  Limits limits;
  // An event counts against this limit until its handler returns. The slow event and pings 0, 1
  // and 2 make four, which pauses reading; the other nine pings stay unread until the handler is
  // released and room appears.
  limits.queue_size = 4;
  Fixture f(limits);
  auto c = f.Open("busy");
  ASSERT_TRUE(c->Send(R"({"eventType":"slow"})"));
  ASSERT_TRUE(f.recorder->WaitSlowStarted());
  const int more = 12;
  for (int i = 0; i < more; ++i) ASSERT_TRUE(c->Send(R"({"eventType":"ping","payload":)" + std::to_string(i) + "}"));
  // Gives the hub time to reach the limit before the handler is released; without it the events
  // might drain without a pause.
  std::this_thread::sleep_for(200ms);
  f.recorder->Release();
  auto events = f.recorder->WaitFor(1 + more);
  ASSERT_EQ(events.size(), 1u + more) << "no inbound event is dropped";
  for (int i = 0; i < more; ++i) EXPECT_EQ(events[1 + i].Payload, std::to_string(i)) << "in order";
  EXPECT_EQ(f.hub->Unicast("busy", Type("t"), 1), nullptr);
  EXPECT_EQ(c->Read(), Wire("busy", "t", "1")) << "the socket stays open";
}

TEST(Hub, DropsASocketWhoseQueueIsFull) {
  Limits limits;
  limits.queue_size = 4;
  // A long write limit keeps a timed-out write from ending the stuck socket first, so that the
  // full queue is what drops it.
  limits.write_wait = 60s;
  Fixture f(limits);
  // The small buffer and a client that does not read make the hub's writes stall early, after
  // which events pile up in the queue of four.
  auto stuck = f.Open("stuck", {.receive_buffer = 4096});
  auto good = f.Open("good");
  // 128 KiB sent 120 times is 15 MiB, meant to be far more than the connection's buffers and the
  // queue can hold.
  const std::string big(128 << 10, 'x');
  const int sent = 120;
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(f.hub->Broadcast(Type("t"), big), nullptr);
    ASSERT_TRUE(good->Read(10s)) << i;  // the other socket keeps up and gets every event
  }
  // Events queued before the drop are still written ahead of the close frame, so some arrive, but
  // fewer than were sent.
  int got = 0;
  while (stuck->Read(10s)) ++got;
  EXPECT_LT(got, sent);
  EXPECT_TRUE(stuck->ClosedByPeer());                         // the hub sent a close frame
  EXPECT_EQ(f.hub->Unicast("stuck", Type("t"), 1), nullptr);  // gone from the map: dropped
}

// The process's thread count as Linux reports it, or -1 when the line is not found. The label is 8
// characters long, and stoi skips the blanks after it.
int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Sockets are read and written on the listener's threads, and their events handled on the hub's
// few: however many sockets are open and talking, the process makes no thread for them.
TEST(Hub, SocketsAndTheirEventsTakeNoThreadEach) {
  Limits limits;
  // Fifty of the sockets below share one id, so the bound per id must be high enough not to close
  // them.
  limits.max_per_session = 1000;
  Fixture f(limits);
  // One event goes all the way through before the count is taken, so threads started on first use
  // are already in it.
  auto warm = f.Open("warm");
  ASSERT_TRUE(warm->Send(R"({"eventType":"ping"})"));
  ASSERT_EQ(f.recorder->WaitFor(1).size(), 1u);
  const int before = Threads();
  std::vector<std::unique_ptr<Client>> clients;
  // Odd numbers share the id "a" and even ones get their own, such as "b0" and "b2". The last, 99,
  // is the newest "a" and so the one that receives that id's events.
  for (int i = 0; i < 100; ++i) clients.push_back(f.Open(i % 2 ? "a" : "b" + std::to_string(i)));
  for (auto& c : clients) ASSERT_TRUE(c->Send(R"({"eventType":"ping"})"));
  EXPECT_EQ(f.recorder->WaitFor(101).size(), 101u);
  // The margin of two allows for unrelated threads, yet is far below one for each of the 100
  // sockets.
  EXPECT_LE(Threads(), before + 2) << "before: " << before;
  EXPECT_EQ(f.hub->Broadcast(Type("t"), 1), nullptr);
  EXPECT_EQ(clients.back()->Read(), Wire("a", "t", "1"));
}

TEST(Hub, BoundsTheSocketsOfOneID) {
  Limits limits;
  limits.max_per_session = 2;
  Fixture f(limits);
  auto first = f.Open("s");
  auto second = f.Open("s");
  // The third socket takes the id past two, so the oldest is closed. The second stays open but is
  // no longer the one the id maps to, so it receives nothing.
  auto third = f.Open("s");
  EXPECT_TRUE(first->Ends()) << "the oldest is closed";
  EXPECT_EQ(f.hub->Unicast("s", Type("t"), 1), nullptr);
  EXPECT_EQ(third->Read(), Wire("s", "t", "1")) << "the newest takes the events";
  EXPECT_EQ(second->Read(300ms), std::nullopt);
  EXPECT_FALSE(second->Failed()) << "a replaced socket within the bound stays open";
  auto other = f.Open("o");
  EXPECT_FALSE(second->Ends(300ms)) << "other ids do not count";
}

TEST(Hub, RefusesSocketsPastTheBound) {
  Limits limits;
  limits.max_sockets = 2;
  Fixture f(limits);
  auto a = f.Open("a");
  auto b = f.Open("b");
  Client refused(f.listener->Port(), "/api/ws?id=c");
  EXPECT_FALSE(refused.open);
  // The place is refused before the upgrade, so the client sees a plain HTTP status.
  EXPECT_EQ(refused.status, 503);
  // The place is given back when the hub's reader notices the end, some time after this returns,
  // hence the retries. A refused attempt takes no place itself.
  a.reset();
  // The place frees once the socket has ended.
  for (int i = 0; i < 100; ++i) {
    Client again(f.listener->Port(), "/api/ws?id=c");
    if (again.open) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no place freed";
}

TEST(Hub, AppliesTheOriginRule) {
  Fixture f;
  struct Case {
    std::optional<std::string> origin;
    bool open;
  };
  std::string host = f.listener->Host();
  // A missing origin is allowed, as is one with the listener's own host and port, whatever the
  // case of its scheme. A different port alone is enough for a refusal, and so is text that is no
  // URL.
  std::vector<Case> cases = {
      {std::nullopt, true},
      {"http://" + host, true},
      {"HTTP://127.0.0.1:" + std::to_string(f.listener->Port()), true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"::not a url", false},
  };
  for (const auto& c : cases) {
    Client client(f.listener->Port(), "/api/ws?id=o", {.origin = c.origin});
    EXPECT_EQ(client.open, c.open) << c.origin.value_or("(none)");
    if (!c.open) {
      EXPECT_EQ(client.status, 403) << c.origin.value_or("(none)");
    }
  }
}

TEST(Hub, EndsSocketsThatAnswerNoPings) {
  Limits limits;
  // The loop looks for due pings every quarter of this, here 25 ms. Each answer moves the read
  // deadline to 400 ms ahead, so an answering socket has several pings' time to spare.
  limits.ping_period = 100ms;
  limits.pong_wait = 400ms;
  Fixture f(limits);
  auto alive = f.Open("alive");
  auto silent = f.Open("silent");
  // Reading answers pings; the silent socket reads nothing for a second.
  EXPECT_EQ(alive->Read(1200ms), std::nullopt);
  EXPECT_FALSE(alive->Failed());
  std::this_thread::sleep_for(200ms);
  // About 1.4 seconds have passed without an answer, well beyond the 400 ms deadline, so a short
  // wait is enough to see the end.
  EXPECT_TRUE(silent->Ends(100ms));
  EXPECT_EQ(f.hub->Unicast("silent", Type("t"), 1), nullptr);
}

TEST(HubDeathTest, AServeWithoutThreadsIsAnError) {
  // This style runs the test binary afresh for the child, which avoids forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread limit applies in the child process and goes away with it. The child reports through
  // its exit code, and _Exit leaves at once without running destructors.
  EXPECT_EXIT(
      {
        background::testing::AsUserOfItsOwn();
        auto hub = NewService(context::Background(), std::make_shared<logger::RecordingLogger>());
        background::testing::LimitThreads(1);  // fewer than the handler threads
        auto err = hub->Serve(context::Background());
        std::_Exit(errors::Text(err).find("cannot start the websocket handlers") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Hub, RegistersHandlersInOrderUntilOneFails) {
  struct Case {
    std::string name;
    std::vector<Options> options;
    errors::error want;
  };
  auto rec = std::make_shared<Recorder>();
  auto fail = std::make_shared<Failures>();
  // The last case has two bad options; getting the error of the earlier one shows that
  // registration stops there. The hubs are never served, as registering needs no running loop.
  std::vector<Case> cases = {
      {"none", {}, nullptr},
      {"fine", {Handler(Type("a"), rec), ErrorNotify(Type("e"), fail)}, nullptr},
      {"no type", {Handler(Type(""), rec)}, kUnsupportedEventType},
      {"no handler", {Handler(Type("a"), nullptr)}, kInvalidEventHandler},
      {"no error type", {ErrorNotify(Type(""), fail)}, kUnsupportedEventType},
      {"no error handler",
       {Handler(Type("a"), rec), ErrorNotify(Type("e"), nullptr), Handler(Type(""), rec)},
       kInvalidErrorHandler},
  };
  for (const auto& c : cases) {
    auto hub = NewService(context::Background(), std::make_shared<logger::RecordingLogger>());
    EXPECT_TRUE(errors::Is(hub->RegisterHandlers(c.options), c.want)) << c.name;
  }
}

TEST(Hub, StopsTakingItemsOnceTheLoopEnds) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  auto hub = NewService(ctx, std::make_shared<logger::RecordingLogger>());
  EXPECT_EQ(hub->Serve(ctx), nullptr);
  EXPECT_EQ(hub->Broadcast(Type("t"), 1), nullptr);
  cancel();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls, so the test does not depend on the cancellation having taken effect by the time cancel
  // returns.
  while (!errors::Is(hub->Broadcast(Type("t"), 1), kHubStopped) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(errors::Is(hub->Broadcast(Type("t"), 1), kHubStopped));
  EXPECT_TRUE(errors::Is(hub->Unicast("x", Type("t"), 1), kHubStopped));

  auto other = NewService(context::Background(), std::make_shared<logger::RecordingLogger>());
  EXPECT_EQ(other->Serve(context::Background()), nullptr);
  EXPECT_EQ(other->Shutdown(), nullptr);
  // No polling is needed after Shutdown. Either the loop has already ended and the call is
  // refused, or the event is queued as the second command while the loop stops after taking the
  // first, which wakes the caller with the same error.
  EXPECT_TRUE(errors::Is(other->Broadcast(Type("t"), 1), kHubStopped));
}

TEST(Hub, LogsInboundFailuresWithoutAnErrorHandler) {
  // Without an ErrorNotify option the hub keeps the callback set by its constructor, which writes
  // to the log.
  Fixture f({}, false);
  auto& log = f.log;
  auto c = f.Open("x");
  ASSERT_TRUE(c->Send(R"({"eventType":"nothing"})"));
  // The log offers no signal to wait on here, so this checks it every 20 ms for about two seconds.
  for (int i = 0; i < 100 && log->Count(logger::Level::Error, "Callback not defined") == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(log->Messages(logger::Level::Error),
              ::testing::Contains("[WARNING] Callback not defined.\nCatch error: {event type is unsupported} on "
                                  "[nothing] action\n"));
}

TEST(EventCodec, ReadsAndWritesTheWireForm) {
  EXPECT_EQ(EncodeEvent("s<1>", "e&", ""),
            "{\"socketID\":\"s\\u003c1\\u003e\",\"eventType\":\"e\\u0026\",\"payload\":null}\n");
  struct Case {
    std::string text;
    bool ok;
    std::string type, payload;
  };
  // Payloads lose their extra spaces because they are written out again after parsing. A bare null
  // is a valid, empty event, while another non-object, a type that is not a string, or a text cut
  // short is an error.
  std::vector<Case> cases = {
      {R"({"eventType":"a","payload":{"x": [1, 2]}})", true, "a", R"({"x":[1,2]})"},
      {R"({"EVENTTYPE":"b"})", true, "b", ""},
      {R"({"eventType":"c"}{"eventType":"d"})", true, "c", ""},
      {"null", true, "", ""},
      {R"([1])", false, "", ""},
      {R"({"eventType":5})", false, "", ""},
      {R"({"eventType":"a")", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto e = DecodeEvent(c.text);
    ASSERT_EQ(e.ok(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(e->EventType, c.type) << c.text;
    EXPECT_EQ(e->Payload, c.payload) << c.text;
  }
}

}  // namespace
}  // namespace kova::transport::websocket
