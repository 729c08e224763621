/*
 * Runs functions on other threads in three main ways. Go uses detached threads shared by the
 * process, which grow in number on demand and end when idle. Limited queues functions and drains
 * them through Go, a bounded number at a time, while Workers owns its threads and joins them in
 * Stop. Tasks of these three pass through RunGuarded, which logs an exception instead of letting
 * it end the process; functions given straight to NewThread or Detach do not.
 */
#include "pkg/background/background.h"

#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "pkg/logger/logger.h"

namespace kova::background {
namespace {

constexpr auto kIdleEnd = std::chrono::seconds(60);

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger::Default()->Error("background task failed: ", e.what());
  } catch (...) {
    logger::Default()->Error("background task failed");
  }
}

class Threads {
 public:
  void Go(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    // A notified thread counts as idle until it wakes, so queued work is set against it: with 2
    // idle and 2 queued, both are taken and another thread is needed.
    if (idle_ > work_.size()) {
      work_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
    if (threads_ < kMaxThreads) {
      try {
        // The new thread waits for mu_, held here, and so finds the function queued.
        std::thread([this] { Serve(); }).detach();
        ++threads_;
        work_.push_back(std::move(fn));
        return;
      } catch (const std::system_error&) {
      }
    }
    // At the limit, or when no thread can start, the caller runs the function itself. The lock is
    // released first because the function may call Go.
    lock.unlock();
    RunGuarded(fn);
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleEnd, [this] { return !work_.empty(); });
      --idle_;
      // Still under the lock after the idle time with an empty queue, so Go cannot count on this
      // thread while it leaves.
      if (!got) break;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      RunGuarded(fn);
      // Destroys the captures outside the lock, as their destructors may call Go.
      fn = nullptr;
      lock.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

// Never destroyed: detached threads may still wait on it while the process exits.
Threads& Shared() {
  static auto* threads = new Threads();
  return *threads;
}

}  // namespace

void Go(std::function<void()> fn) { Shared().Go(std::move(fn)); }

// Shared with the drains, so that they can outlive their Limited.
struct Limited::State {
  std::mutex mu;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  std::size_t limit = 1;
};

// A limit of 0 would let nothing run.
Limited::Limited(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit < 1 ? 1 : limit; }

void Limited::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    state_->waiting.push_back(std::move(fn));
    if (state_->running >= state_->limit) return;
    // Counted under the lock that checked the limit, so two callers cannot take the same last
    // slot.
    ++state_->running;
  }
  // One drain per running slot: it takes waiting functions until none is left.
  background::Go([state = state_] {
    std::unique_lock lock(state->mu);
    while (!state->waiting.empty()) {
      auto next = std::move(state->waiting.front());
      state->waiting.pop_front();
      lock.unlock();
      RunGuarded(next);
      next = nullptr;
      lock.lock();
    }
    // Lowered under the lock that saw the queue empty, so a function queued next starts a new
    // drain.
    --state->running;
  });
}

errors::Result<std::thread> NewThread(std::string_view what, std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return errors::New(fmt::format("cannot start {}: {}", what, e.code().message()));
  }
}

errors::error Detach(std::string_view what, std::function<void()> fn) {
  auto t = NewThread(what, std::move(fn));
  if (!t) return t.err();
  t->detach();
  return nullptr;
}

errors::error Workers::Start(std::size_t threads) {
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto t = NewThread(name_, [this] { Work(); });
    if (!t) {
      // Joins the threads already started and leaves stopping_ set, so later posts are dropped.
      Stop();
      return t.err();
    }
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(*t));
  }
  return nullptr;
}

void Workers::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void Workers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so that a second Stop joins nothing, and joined without the lock, which Work needs
    // to finish. A job must not call Stop, or its thread would join itself.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void Workers::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Empty after the wait means stopping, so jobs queued before Stop still run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    RunGuarded(job);
    job = nullptr;
    lock.lock();
  }
}

}  // namespace kova::background
