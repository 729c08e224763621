#include "pkg/background/background.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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
    work_.push_back(std::move(fn));
    if (idle_ >= work_.size()) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Serve(); }).detach();
    } catch (const std::system_error&) {
      auto own = std::move(work_.back());
      work_.pop_back();
      lock.unlock();
      RunGuarded(own);
    }
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleEnd, [this] { return !work_.empty(); });
      --idle_;
      if (!got) return;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::size_t idle_ = 0;
};

// Never destroyed: detached threads may still wait on it while the process exits.
Threads& Shared() {
  static auto* threads = new Threads();
  return *threads;
}

}  // namespace

void Go(std::function<void()> fn) { Shared().Go(std::move(fn)); }

struct Limited::State {
  std::mutex mu;
  std::deque<std::function<void()>> waiting;
  std::size_t running = 0;
  std::size_t limit = 1;
};

Limited::Limited(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = limit < 1 ? 1 : limit; }

void Limited::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    state_->waiting.push_back(std::move(fn));
    if (state_->running >= state_->limit) return;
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
    --state->running;
  });
}

}  // namespace kova::background
