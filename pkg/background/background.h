#pragma once
// Short-lived background work on a shared set of threads that grows with demand: an idle thread
// takes the next function, and a new thread starts when none is idle, so nothing waits for a
// free thread. Threads left idle for a minute end.
#include <cstddef>
#include <functional>
#include <memory>

namespace kova::background {

// Runs `fn` on a background thread. What it throws is logged and dropped. When no thread can be
// started, `fn` runs on the caller's thread.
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

}  // namespace kova::background
