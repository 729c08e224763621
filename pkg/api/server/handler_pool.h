#pragma once
// The threads that run handlers, off the I/O loops.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"

namespace kova::api::server {

// A few idle workers poll briefly before they sleep, so that a steady stream of requests is
// taken up without a wake-up each; the others sleep at once, so that idle workers never crowd out
// busy ones. A job that throws is logged; the worker goes on.
class HandlerPool {
 public:
  // Throws std::system_error, with no thread left running, when a thread cannot be started.
  HandlerPool(std::size_t threads, std::size_t pollers, logger::LoggerPtr log);
  ~HandlerPool() { Stop(); }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Post(std::function<void()> job);
  // Runs the queued jobs, then joins the threads.
  void Stop();

 private:
  void Work();
  void Poll(std::unique_lock<std::mutex>& lock);
  void RunJob(std::function<void()>& job);

  const std::size_t pollers_max_;
  logger::LoggerPtr log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};
  std::size_t polling_ = 0;
  int sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kova::api::server
