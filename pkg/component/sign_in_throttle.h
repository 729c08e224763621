#pragma once
// Back-off of repeated failed sign-ins, by login and by client address.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kova::component {

// After `free` failures of a login, or from an address, the next attempt must wait `first`, and
// each further failure doubles the wait up to `most`; an attempt made sooner is refused without
// its password being checked (the caller answers it as a wrong password). A success clears the
// failures of its login and its address; failures are forgotten after `forget` without one.
// Attempts of one address checked at the same time are at most `concurrent`. Refused attempts
// change nothing, so nobody can hold a login shut for longer than `most` past his own failures.
class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { Failed, Succeeded, Undecided };
  struct Settings {
    int free = 5;
    std::chrono::milliseconds first = std::chrono::seconds(1);
    std::chrono::milliseconds most = std::chrono::seconds(60);
    std::chrono::milliseconds forget = std::chrono::minutes(15);
    int concurrent = 4;
    std::size_t keys = 10000;  // logins and addresses kept; the stalest go first
  };

  // One admitted attempt; it ends when destroyed, as a failure unless Succeeded (or Undecided,
  // for an attempt that could not be checked) was called.
  class Attempt {
   public:
    Attempt(SignInThrottle* owner, std::string login, std::string address, Clock::time_point now)
        : owner_(owner), login_(std::move(login)), address_(std::move(address)), now_(now) {}
    Attempt(Attempt&& other) noexcept;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Succeeded() { outcome_ = Outcome::Succeeded; }
    void Undecided() { outcome_ = Outcome::Undecided; }

   private:
    SignInThrottle* owner_;
    std::string login_;
    std::string address_;
    Clock::time_point now_;
    Outcome outcome_ = Outcome::Failed;
  };

  SignInThrottle() : SignInThrottle(Settings{}) {}
  explicit SignInThrottle(Settings settings) : settings_(settings) {}

  // The attempt of `login` from `address` (a host, without port), or none when it must wait.
  std::optional<Attempt> Begin(std::string_view login, std::string_view address, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    int failures = 0;
    int checking = 0;
    Clock::time_point last{};
    Clock::time_point open{};  // no attempt before this
  };

  void End(const std::string& login, const std::string& address, Clock::time_point now, Outcome outcome);
  Entry& At(const std::string& key, Clock::time_point now);
  void Failed(Entry& e, Clock::time_point now) const;
  void Forget(Clock::time_point now);

  const Settings settings_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // "login:" + login and "address:" + address
};
using SignInThrottlePtr = std::shared_ptr<SignInThrottle>;

// The host of a remote address "host:port" (IPv6 in brackets), as the throttle keys it.
std::string AddressHost(std::string_view remote);

}  // namespace kova::component
