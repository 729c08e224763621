#pragma once
// For tests: a network namespace made on the spot, so interfaces can be added, changed and
// removed. Work that must see its interfaces (listing them, opening sockets on them) is run on
// the namespace's own thread; everything else stays in the test's namespace. Outside root the test
// process first enters a user namespace of its own, where it may make network namespaces.
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace kova::mdns::testing {

// Maps the user to root in a new user namespace; this must happen before any thread starts.
inline bool EnterUserNamespace() {
  if (::geteuid() == 0) return true;
  auto uid = std::to_string(::geteuid());
  auto gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " + uid + " 1";
  std::ofstream("/proc/self/gid_map") << "0 " + gid + " 1";
  return ::geteuid() == 0;
}
inline const bool kInUserNamespace = EnterUserNamespace();

class Namespace {
 public:
  Namespace() {
    thread_ = std::thread([this] { Loop(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~Namespace() {
    Post({});
    thread_.join();
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // False when no namespace could be made.
  bool ok() const { return ok_; }

  // Runs `f` inside the namespace and gives its result.
  template <class F>
  auto Run(F f) -> decltype(f()) {
    using R = decltype(f());
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    if constexpr (std::is_void_v<R>) {
      Post([&] {
        f();
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_all();
      });
      std::unique_lock l(done_mu);
      done_cv.wait(l, [&] { return done; });
    } else {
      std::optional<R> out;
      Post([&] {
        out.emplace(f());
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_all();
      });
      std::unique_lock l(done_mu);
      done_cv.wait(l, [&] { return done; });
      return std::move(*out);
    }
  }

  // Runs "ip <args>" inside the namespace; true on success.
  bool Ip(const std::string& args) {
    return Run([&] { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; });
  }

 private:
  void Post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void Loop() {
    bool made = ::unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    {
      std::lock_guard lock(mu_);
      ok_ = made;
      ready_ = true;
      cv_.notify_all();
    }
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool ready_ = false;
  bool ok_ = false;
  std::thread thread_;
};

}  // namespace kova::mdns::testing
