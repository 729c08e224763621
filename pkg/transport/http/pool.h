#pragma once
// Private to this package: reusable libcurl handles keyed by server address. Each easy handle
// comes with the multi handle that drives it and keeps its live connections between requests,
// so calls to one terminal reuse one connection; TLS sessions are shared by all handles. Handles
// idle longer than the limit are closed.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kova::transport::http {

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  // Handles taken from the pool, with default options; they go back, reset, when dropped.
  class Lease {
   public:
    Lease(Pool* pool, std::string key, Handles handles) : pool_(pool), key_(std::move(key)), handles_(handles) {}
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handles_.easy; }
    CURLM* multi() const { return handles_.multi; }

   private:
    Pool* pool_;
    std::string key_;
    Handles handles_;
  };

  Pool(Clock::duration idle_limit, std::size_t idle_per_key);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Handles for `key` (scheme, host and port); null when libcurl has no memory left.
  Lease Take(const std::string& key);
  Clock::duration idle_limit() const { return idle_limit_; }

 private:
  struct Idle {
    Handles handles;
    Clock::time_point since;
  };

  void Return(const std::string& key, Handles handles);
  // Takes out the handles idle too long; the caller closes them outside the lock.
  std::vector<Handles> Expired(Clock::time_point now);
  static void Close(Handles handles);
  void Reap(const std::stop_token& stop);
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);

  const Clock::duration idle_limit_;
  const std::size_t idle_per_key_;
  CURLSH* share_;
  std::mutex share_locks_[CURL_LOCK_DATA_LAST];
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
  std::condition_variable_any wake_;
  std::jthread reaper_;
};

// The pool of the whole process: idle limit 120 s.
Pool& SharedPool();

}  // namespace kova::transport::http
