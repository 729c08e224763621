#pragma once
// Cancellation with an optional deadline, passed down a chain of calls. A context ends when it is
// cancelled, when its deadline passes or when its parent ends; derived contexts end with it.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"

namespace kova::context {

using Clock = std::chrono::steady_clock;

// Why a context ended.
enum class Reason { None, Canceled, DeadlineExceeded };

// The texts of the errors for each reason.
inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kDeadlineExceededText = "context deadline exceeded";

namespace detail {
struct State;
struct Access;
struct ValueNode;
}  // namespace detail

// Runs a function once when its context ends, unless it is destroyed first.
class OnCancelHandle {
 public:
  OnCancelHandle() = default;
  explicit OnCancelHandle(std::unique_ptr<std::stop_callback<std::function<void()>>> cb) : cb_(std::move(cb)) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

// A cheap, copyable handle; every copy sees the same state. Thread-safe.
class Context {
 public:
  // A context that never ends.
  Context();

  bool Done() const;
  // None while running, else why it ended; a context ended by its parent has the parent's reason.
  Reason Err() const;
  // Null while running, else an error with kCanceledText or kDeadlineExceededText.
  errors::error Error() const;
  // Waits until the context ends or `timeout` passes; true when it has ended.
  bool Wait(Clock::duration timeout) const;
  void Wait() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline, zero once it has passed; none without a deadline.
  std::optional<std::chrono::milliseconds> Remaining() const;
  // Calls `fn` once when the context ends, on the thread that ends it (the canceller, or a timer
  // thread at the deadline); at once, on this thread, when it has already ended. Destroying the
  // handle first unregisters `fn`. Done, Err and Wait never run callbacks.
  [[nodiscard]] OnCancelHandle OnCancel(std::function<void()> fn) const;
  // The value set under `key` by WithValue on this context or an ancestor (the nearest wins), or
  // null.
  const std::any* Value(std::string_view key) const;

 private:
  explicit Context(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  friend struct detail::Access;
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  friend Context Bookkeeping(const Context& parent, Clock::duration timeout);

  std::shared_ptr<detail::State> state_;
  std::shared_ptr<const detail::ValueNode> values_;
};

// A context that ends with `parent` and also carries `value` under `key` (request-scoped
// values such as the signed-in user).
Context WithValue(const Context& parent, std::string key, std::any value);

// The value under `key` when it holds a T, else null.
template <class T>
const T* ValueOf(const Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

// Ends a context with Reason::Canceled; calling it again does nothing.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// How long bookkeeping may take once the work it records is over.
inline constexpr std::chrono::seconds kBookkeepingTimeout{5};

// A context for recording work that `parent` may have ended (a queued change or an audit entry
// written after a terminal call timed out): it carries the parent's values, so the entry still
// names the acting user, but ends only after its own `timeout`, never with the parent.
Context Bookkeeping(const Context& parent, Clock::duration timeout = kBookkeepingTimeout);

}  // namespace kova::context
