/*
 * Sends queued calls from one worker thread: Post files a call under its due time, Run takes the
 * earliest, sends it and passes the reply to its callback. Both share the queue under one mutex,
 * and each Post wakes the worker, so a call due sooner replaces the deadline it was waiting for.
 */
#include "tools/terminal-sim/poster.h"

namespace kova::tools::terminalsim {

// The worker thread is declared last, so the queue, mutex and stop flag exist before Run touches
// them.
Poster::Poster(SenderPtr sender) : sender_(std::move(sender)), worker_([this] { Run(); }) {}

Poster::~Poster() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Poster::Post(Outbound call, std::chrono::milliseconds delay, Done done) {
  {
    std::lock_guard lock(mu_);
    due_.emplace(std::chrono::steady_clock::now() + delay, Item{std::move(call), std::move(done)});
  }
  wake_.notify_all();
}

void Poster::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    Item item = std::move(first->second);
    due_.erase(first);
    // Unlocked while sending, so Post, even from inside `done`, need not wait for the network.
    lock.unlock();
    auto reply = sender_->Send(item.call);
    if (item.done) item.done(reply);
    lock.lock();
  }
}

}  // namespace kova::tools::terminalsim
