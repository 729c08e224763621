/*
 * Starts posted jobs in order of arrival on a fixed set of threads. Post queues a job and wakes a
 * sleeper only when no worker is polling; Work takes one job at a time and runs it with the lock
 * released. The counts polling_ and sleeping_ change only under mu_, while queued_ mirrors the
 * queue's length so that Poll can watch it without the lock.
 */
#include "pkg/api/server/handler_pool.h"

#include <exception>

namespace kova::api::server {
namespace {
constexpr auto kPoll = std::chrono::microseconds(150);
}  // namespace

HandlerPool::HandlerPool(std::size_t threads, std::size_t pollers, logger::LoggerPtr log)
    : pollers_max_(pollers), log_(std::move(log)) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    // No destructor runs for a half-built object, and destroying a joinable std::thread ends the
    // process.
    Stop();
    throw;
  }
}

void HandlerPool::Post(std::function<void()> job) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    wake = sleeping_ > 0 && polling_ == 0;
  }
  if (wake) cv_.notify_one();
}

void HandlerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void HandlerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty() && polling_ < pollers_max_ && !stopping_) Poll(lock);
    ++sleeping_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --sleeping_;
    // Waking with an empty queue means stopping_ is set; jobs still queued are run first.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.store(jobs_.size(), std::memory_order_release);
    // Post skips the wake-up while a worker polls, so that worker passes it on: with two jobs
    // posted during one poll, the second needs another thread.
    bool wake = !jobs_.empty() && polling_ == 0 && sleeping_ > 0;
    lock.unlock();
    if (wake) cv_.notify_one();
    RunJob(job);
    lock.lock();
  }
}

void HandlerPool::RunJob(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log_->Errorf("http: a handler job failed: {}", e.what());
  } catch (...) {
    log_->Error("http: a handler job failed");
  }
}

// Waits up to kPoll for a job without sleeping; counted as a poller meanwhile.
void HandlerPool::Poll(std::unique_lock<std::mutex>& lock) {
  ++polling_;
  lock.unlock();
  auto until = std::chrono::steady_clock::now() + kPoll;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  // Still counted as polling until the lock is held; Work then checks the queue, so a job posted
  // just after the time ran out is not missed.
  lock.lock();
  --polling_;
}

}  // namespace kova::api::server
