#pragma once
// Background threads, bounded. `Go` runs short work on a shared set of threads that grows with
// demand up to `kMaxThreads`: an idle thread takes the next function, a new thread starts when
// none is idle, and past the bound (or when no thread can be started) the function runs on the
// caller's thread, so nothing waits for a free thread and no demand makes threads without end.
// Threads left idle for a minute end. `Limited` bounds the threads one source takes at once,
// queueing the rest. `Workers` is a fixed set of threads for work that must never
// run on its caller's thread; `NewThread` and `Detach` start one long-lived thread and report a
// failure to start it as an error.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::background {

inline constexpr std::size_t kMaxThreads = 256;

// Runs `fn` on a background thread, or on the caller's thread once `kMaxThreads` are busy. What
// it throws is logged and dropped.
void Go(std::function<void()> fn);

// Background work of one source that takes at most `limit` threads at once: further functions
// wait their turn, in the order given. Functions still waiting outlive the Limited.
class Limited {
 public:
  explicit Limited(std::size_t limit);
  void Go(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A started thread, or why it could not be started ("cannot start <what>: <reason>").
errors::Result<std::thread> NewThread(std::string_view what, std::function<void()> fn);
// The same for a thread that is never joined.
errors::error Detach(std::string_view what, std::function<void()> fn);

// A fixed number of threads that run posted functions in the order they were posted. What a
// function throws is logged and dropped.
class Workers {
 public:
  explicit Workers(std::string name) : name_(std::move(name)) {}
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `threads` threads (at least one); when one cannot be started, those already started
  // are stopped and the failure is given.
  errors::error Start(std::size_t threads);
  // Queues `fn`; functions posted before Start wait for it, those posted after Stop are dropped.
  void Post(std::function<void()> fn);
  // Runs what is queued, then ends the threads. Never called from one of them.
  void Stop();

 private:
  void Work();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kova::background
