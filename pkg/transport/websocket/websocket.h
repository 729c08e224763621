#pragma once
// The hub of browser websockets: one loop owns the map of sockets and is reached through queues.
// Sockets are read and written on the listener's I/O threads, without a thread of their own.
// Inbound events are handled off the loop on a fixed set of threads, the events of one socket id
// one at a time and in order; a socket whose unhandled events fill its queue is not read until
// they drain. Open sockets are bounded in all and per socket id.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/shared/record/record.h"
#include "pkg/transport/websocket/conn.h"

namespace kova::transport::websocket {

// The one message record, in both directions. `Payload` is JSON text, carried unparsed.
struct Event {
  std::string SocketID;
  std::string EventType;
  std::string Payload;
};

// The wire form of an outbound event for the socket `socket_id`, newline included.
std::string EncodeEvent(const std::string& socket_id, const std::string& event_type, const std::string& payload);
// Reads the first JSON value of an inbound message; keys match without regard to case.
errors::Result<Event> DecodeEvent(std::string_view message);

// An event name; an empty name counts as no event type.
class EventType {
 public:
  virtual ~EventType() = default;
  virtual std::string String() const = 0;
};

// A payload: any value with a JSON form (encoded when the hub takes it), JSON text, or a failure.
class Payload {
 public:
  template <class T>
  requires(!std::is_convertible_v<const T&, errors::error> && !std::is_same_v<T, Payload>)
      Payload(T value)  // NOLINT: implicit by design
      : encode_([v = std::move(value)] { return shared::record::ToJson(v); }) {}
  Payload(const char* text) : Payload(std::string(text)) {}
  Payload(errors::error err) : error_(std::move(err)) {}
  // JSON text, taken as it is.
  static Payload Raw(const std::string& json);

  // The failure this payload stands for, or null.
  const errors::error& Error() const { return error_; }
  errors::Result<std::string> Encode() const;

 private:
  Payload() = default;
  std::function<errors::Result<std::string>()> encode_;
  errors::error error_;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual errors::error Handle(const context::Context& ctx, const Event& event) = 0;
};
using EventHandlerPtr = std::shared_ptr<EventHandler>;

class ErrHandler {
 public:
  virtual ~ErrHandler() = default;
  virtual errors::error Handle(const EventType& type, const Event& event, const errors::error& err) = 0;
};
using ErrHandlerPtr = std::shared_ptr<ErrHandler>;

inline const errors::error kInvalidEventHandler = errors::New("event handler is invalid");
inline const errors::error kInvalidErrorHandler = errors::New("error handler is invalid");
inline const errors::error kUnsupportedEventType = errors::New("event type is unsupported");
inline const errors::error kUndefinedClient = errors::New("client is undefined");
// Given once the loop has ended: nothing takes items from its queues any more.
inline const errors::error kHubStopped = errors::New("websocket hub is not running");
// Given (after a 503 answer) when every place for a socket is taken.
inline const errors::error kTooManySockets = errors::New("too many websockets are open");

class Hub;

// A registration step applied by RegisterHandlers.
class Options {
 public:
  explicit Options(std::function<errors::error(Hub&)> fn) : fn_(std::move(fn)) {}
  errors::error apply(Hub& hub) const { return fn_(hub); }

 private:
  std::function<errors::error(Hub&)> fn_;
};

// Stores `handler` for inbound events named by `type`, replacing an earlier one.
Options Handler(const EventType& type, EventHandlerPtr handler);
// Makes `handler` the handler of failed inbound events; `type` is handed to it.
Options ErrorNotify(const EventType& type, ErrHandlerPtr handler);

struct Limits {
  std::size_t queue_size = 256;        // per socket, and the inbound queue
  std::size_t max_message_size = 512;  // inbound
  std::chrono::milliseconds ping_period = std::chrono::seconds(54);
  std::chrono::milliseconds pong_wait = std::chrono::seconds(60);
  std::chrono::milliseconds write_wait = std::chrono::seconds(10);
  bool check_origin = true;
  // Sockets open at once; more are refused with 503.
  std::size_t max_sockets = 500;
  // Sockets open at once under one socket id; a newer one closes the oldest.
  std::size_t max_per_session = 4;
  // Threads that handle inbound events.
  std::size_t handler_threads = 4;
};

class Service {
 public:
  virtual ~Service() = default;
  // Upgrades the request and registers the socket under `socket_id`. A refused handshake has been
  // answered already; nothing more may be written to the request's answer.
  virtual errors::error Accept(Upgrade& upgrade, const std::string& socket_id) = 0;
  // Waits until the loop has taken the event, not until browsers have it.
  virtual errors::error Broadcast(const EventType& type, const Payload& payload) = 0;
  // Before Serve only.
  virtual errors::error RegisterHandlers(const std::vector<Options>& options) = 0;
  // Starts the loop, which runs until `ctx` ends or Shutdown, and returns at once; fails when its
  // threads cannot be started.
  virtual errors::error Serve(const context::Context& ctx) = 0;
  virtual errors::error Shutdown() = 0;
  // An event for a socket id that is not registered is dropped without error.
  virtual errors::error Unicast(const std::string& socket_id, const EventType& type, const Payload& payload) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

ServicePtr NewService(const context::Context& ctx, logger::LoggerPtr logger, Limits limits = {});

}  // namespace kova::transport::websocket
