#pragma once
// An unbuffered channel: every send waits until a receiver has taken its value.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kova::system_tray {

// Copies share one channel. Values are taken in the order their senders got the slot.
template <class T>
class Chan {
 public:
  Chan() : s_(std::make_shared<State>()) {}

  // Waits until a receiver has taken `value`.
  void Send(T value) const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->slot; });
    s_->slot = std::move(value);
    const std::uint64_t ticket = ++s_->sent;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->taken >= ticket; });
  }

  // Waits for a sender and takes its value.
  T Recv() const {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->slot.has_value(); });
    T value = std::move(*s_->slot);
    s_->slot.reset();
    ++s_->taken;
    s_->cv.notify_all();
    return value;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> slot;
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace kova::system_tray
