#pragma once
// The password hasher: bcrypt hashes of administrator passwords, made and checked on threads of
// their own.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::component {

class AuthComponent {
 public:
  virtual ~AuthComponent() = default;
  // A bcrypt hash ("$2a$") of the password with a fresh salt.
  virtual errors::Result<std::string> HashPassword(const std::string& password) const = 0;
  // True when `hash` is a bcrypt hash ("$2a$", "$2b$" or "$2y$") of `password`.
  virtual bool IsPasswordMatched(const std::string& password, const std::string& hash) const = 0;
};
using AuthComponentPtr = std::shared_ptr<const AuthComponent>;

// Runs jobs on `threads` threads of its own with at most `queue` more waiting; a job beyond that
// is refused at once. A flood of slow jobs (password checks) thus holds neither the processors
// nor more than threads + queue of the callers' threads.
class HashingPool {
 public:
  HashingPool(std::size_t threads, std::size_t queue);
  ~HashingPool();
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;

  // Runs `job` on a pool thread and waits until it is over; false (the job not run) when the
  // pool is full.
  bool Run(const std::function<void()>& job);
  // The jobs waiting for a thread.
  std::size_t Queued();

 private:
  void Work();

  const std::size_t queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// `rounds` is the bcrypt cost: one below 4 means 10, one above 31 is refused. Hashes are made on
// a HashingPool of `threads` threads and `queue` places: while it is full, a check fails (the
// password counts as not matched) and a hash fails with an error.
class PasswordHasher final : public AuthComponent {
 public:
  explicit PasswordHasher(int rounds, std::size_t threads = 2, std::size_t queue = 8)
      : rounds_(rounds < 4 ? 10 : rounds), pool_(std::make_shared<HashingPool>(threads, queue)) {}
  errors::Result<std::string> HashPassword(const std::string& password) const override;
  bool IsPasswordMatched(const std::string& password, const std::string& hash) const override;

 private:
  int rounds_;
  std::shared_ptr<HashingPool> pool_;
};

}  // namespace kova::component
