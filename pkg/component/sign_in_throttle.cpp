/*
 * Slows repeated failed sign-ins by counting failures per login and per client address in one map
 * behind a mutex. Begin refuses an attempt or hands out an Attempt, whose destructor reports the
 * outcome to End; End counts or clears failures and sets when the next attempt may start. The
 * password check runs between the two, outside the lock. An Attempt holds a plain pointer to its
 * throttle, so the throttle must outlive it.
 */
#include "pkg/component/sign_in_throttle.h"

#include <algorithm>
#include <utility>

namespace kova::component {
namespace {

// Longer logins are keyed by their first bytes, so that a key costs little however long the
// login sent.
constexpr std::size_t kKeyBytes = 256;

std::string LoginKey(std::string_view login) { return "login:" + std::string(login.substr(0, kKeyBytes)); }
std::string AddressKey(std::string_view address) { return "address:" + std::string(address.substr(0, kKeyBytes)); }

}  // namespace

std::string AddressHost(std::string_view remote) {
  if (remote.starts_with('[')) {
    auto close = remote.find(']');
    return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Just one colon separates a port; several without brackets are a bare IPv6 address, so "::1" is
  // returned whole.
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return std::string(remote);
  return std::string(remote.substr(0, colon));
}

// Takes the owner away from `other`, so that one attempt ends once. Begin's temporary dies while
// `mu_` is held, and an owner left in it would lock the mutex again.
SignInThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      login_(std::move(other.login_)),
      address_(std::move(other.address_)),
      now_(other.now_),
      outcome_(other.outcome_) {}

SignInThrottle::Attempt::~Attempt() {
  if (owner_) owner_->End(login_, address_, now_, outcome_);
}

std::optional<SignInThrottle::Attempt> SignInThrottle::Begin(std::string_view login, std::string_view address,
                                                             Clock::time_point now) {
  std::string login_key = LoginKey(login);
  std::string address_key = AddressKey(address);
  std::lock_guard lock(mu_);
  Forget(now);
  Entry& by_login = At(login_key, now);
  // Adding this key leaves `by_login` valid, since an unordered_map keeps references across a
  // rehash.
  Entry& by_address = At(address_key, now);
  if (now < by_login.open || now < by_address.open || by_address.checking >= settings_.concurrent) {
    for (const std::string* key : {&login_key, &address_key}) {
      auto it = entries_.find(*key);
      if (it != entries_.end() && it->second.failures == 0 && it->second.checking == 0) entries_.erase(it);
    }
    return std::nullopt;
  }
  ++by_login.checking;
  ++by_address.checking;
  return Attempt(this, std::move(login_key), std::move(address_key), now);
}

SignInThrottle::Entry& SignInThrottle::At(const std::string& key, Clock::time_point now) {
  Entry& e = entries_[key];
  if (e.checking == 0 && e.failures > 0 && now - e.last > settings_.forget) e = Entry{};
  return e;
}

void SignInThrottle::Failed(Entry& e, Clock::time_point now) const {
  ++e.failures;
  e.last = now;
  if (e.failures < settings_.free) return;
  auto wait = settings_.first;
  // With the default settings the fifth failure waits 1 s, the sixth 2 s and the eleventh 60 s,
  // cut from 64 s.
  for (int i = settings_.free; i < e.failures && wait < settings_.most; ++i) wait *= 2;
  e.open = now + std::min(wait, settings_.most);
}

void SignInThrottle::End(const std::string& login, const std::string& address, Clock::time_point now, Outcome outcome) {
  std::lock_guard lock(mu_);
  for (const std::string* key : {&login, &address}) {
    auto it = entries_.find(*key);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    if (e.checking > 0) --e.checking;
    if (outcome == Outcome::Succeeded) {
      e.failures = 0;
      e.open = {};
    } else if (outcome == Outcome::Failed) {
      Failed(e, now);
    }
    if (e.failures == 0 && e.checking == 0) entries_.erase(it);
  }
}

void SignInThrottle::Forget(Clock::time_point now) {
  if (entries_.size() < settings_.keys) return;
  std::erase_if(entries_,
                [&](const auto& kv) { return kv.second.checking == 0 && now - kv.second.last > settings_.forget; });
  // Entries with a running check are passed over, so the map can exceed `keys` while all of them
  // are busy.
  while (entries_.size() >= settings_.keys) {
    auto stalest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.checking == 0 && (stalest == entries_.end() || it->second.last < stalest->second.last)) {
        stalest = it;
      }
    }
    if (stalest == entries_.end()) return;
    entries_.erase(stalest);
  }
}

}  // namespace kova::component
