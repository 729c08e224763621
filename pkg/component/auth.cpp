/*
 * Makes and checks bcrypt hashes through crypt_r on a small pool of threads. The hasher hands the
 * pool a closure over its own locals and blocks until it has run, so callers see a plain
 * synchronous call. One mutex guards the queue, the running count and the stop flag.
 */
#include "pkg/component/auth.h"

#include <crypt.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "security/primitives.h"

namespace kova::component {

namespace {
constexpr std::size_t kSaltBytes = 16;

// The order of the tests matters: for an empty string hash[1] is not read. crypt_r may report
// failure by null or by a string starting with '*', and both are turned down here.
bool IsBcrypt(const char* hash) { return hash && hash[0] == '$' && hash[1] == '2'; }

errors::Result<std::string> Hash(const std::string& password, int rounds) {
  auto random = security::RandomBytes(kSaltBytes);
  if (!random) return random.err();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(rounds), reinterpret_cast<const char*>(random->data()),
                        static_cast<int>(random->size()), setting, sizeof setting)) {
    const std::error_code code(errno, std::generic_category());
    return errors::System(fmt::format("bcrypt salt with cost {}", rounds), code);
  }
  // crypt_data is large for a thread's stack, and make_unique zeroes it, as crypt_r requires
  // before first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  if (!IsBcrypt(hash)) return errors::New("bcrypt hashing failed");
  return std::string(hash);
}

bool Matches(const std::string& password, const std::string& hash) {
  if (!IsBcrypt(hash.c_str())) return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, so the salt and cost come from it.
  const char* got = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!IsBcrypt(got)) return false;
  std::string_view g(got);
  return security::ConstantTimeEqual(
      security::BytesView(reinterpret_cast<const std::uint8_t*>(g.data()), g.size()),
      security::BytesView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
}

}  // namespace

HashingPool::HashingPool(std::size_t threads, std::size_t queue) : queue_(queue) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Fewer threads than asked: the ones made serve, and with none the callers hash themselves.
  }
}

HashingPool::~HashingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool HashingPool::Run(const std::function<void()>& job) {
  if (threads_.empty()) {
    job();
    return true;
  }
  std::unique_lock lock(mu_);
  // With 2 threads and 8 places, 2 running and 8 waiting jobs make 10, and the next one is
  // refused.
  if (stopping_ || jobs_.size() + running_ >= threads_.size() + queue_) return false;
  bool done = false;
  std::condition_variable over;
  jobs_.push_back([&] {
    try {
      job();
    } catch (...) {
      // A job's failure is its caller's to report; the pool goes on.
    }
    // Notifying under the lock keeps over alive, which lives on the caller's stack: the caller
    // cannot wake and return until the lock is released.
    std::lock_guard l(mu_);
    done = true;
    over.notify_one();
  });
  cv_.notify_one();
  over.wait(lock, [&] { return done; });
  return true;
}

std::size_t HashingPool::Queued() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void HashingPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Empty here means stopping. Jobs still queued at shutdown are run first, so their callers are
    // not left waiting in Run.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // The queued closure locks mu_ itself when it ends, so running it under the lock would
    // deadlock.
    lock.unlock();
    job();
    lock.lock();
    --running_;
  }
}

errors::Result<std::string> PasswordHasher::HashPassword(const std::string& password) const {
  // This error stands when Run refuses the job.
  errors::Result<std::string> out = errors::error(errors::New("password hashing is busy"));
  pool_->Run([&] { out = Hash(password, rounds_); });
  return out;
}

bool PasswordHasher::IsPasswordMatched(const std::string& password, const std::string& hash) const {
  bool matched = false;
  pool_->Run([&] { matched = Matches(password, hash); });
  return matched;
}

}  // namespace kova::component
