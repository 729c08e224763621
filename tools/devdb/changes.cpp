/*
 * Keeps recent change events in a bounded queue in memory and turns positions in it into resume
 * tokens and back. Append numbers the events and wakes waiters; a reader passes the last number it
 * saw to Since, and to Wait when there is nothing new. One mutex guards the queue, the counter,
 * the generation and the closed flag.
 */
#include "tools/devdb/changes.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <charconv>

namespace kova::tools::devdb {

namespace {

constexpr std::size_t kTokenSize = 36;  // "82", sequence, generation, flag

// Success needs the whole text to be consumed, so trailing characters fail, as does an empty text.
bool ParseHex(const std::string& text, std::uint64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Value ResumeToken(const FeedPosition& at) {
  Value t = Value::Document();
  // Padding keeps the length at 2 + 16 + 16 + 2 = 36, which the parser relies on. Sequence 10 in
  // generation 1 gives 82, 000000000000000A, 0000000000000001 and 00, joined.
  t.Set("_data", Value::Str(fmt::format("82{:016X}{:016X}{}", at.seq, at.generation, at.invalidate ? "01" : "00")));
  return t;
}

// The position may be partly filled when this returns false, so use it only after true.
bool ParseResumeToken(const Value& token, FeedPosition* at) {
  const Value* data = token.IsDoc() ? token.Get("_data") : nullptr;
  if (!data || data->type != Type::String || data->s.size() != kTokenSize || data->s.compare(0, 2, "82") != 0) {
    return false;
  }
  std::string flag = data->s.substr(34);
  if (flag != "00" && flag != "01") return false;
  at->invalidate = flag == "01";
  return ParseHex(data->s.substr(2, 16), &at->seq) && ParseHex(data->s.substr(18, 16), &at->generation);
}

ChangeFeed::ChangeFeed(std::size_t capacity) : capacity_(capacity) {
  RAND_bytes(reinterpret_cast<unsigned char*>(&generation_), sizeof generation_);
}

void ChangeFeed::Restore(std::uint64_t generation, std::uint64_t last) {
  std::lock_guard lock(mu_);
  generation_ = generation;
  last_ = last;
  // Since finds events by their distance from the front, so the queue must hold consecutive
  // numbers; old entries cannot stay once the counter jumps.
  events_.clear();
}

std::uint64_t ChangeFeed::Generation() {
  std::lock_guard lock(mu_);
  return generation_;
}

void ChangeFeed::Append(ChangeEvent ev) {
  {
    std::lock_guard lock(mu_);
    // Numbering and queueing share one lock, so queue order is number order without gaps.
    ev.seq = ++last_;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    ev.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    ev.cluster_time =
        Value::Timestamp(static_cast<std::uint32_t>(ev.wall_ms / 1000), static_cast<std::uint32_t>(ev.seq));
    events_.push_back(std::move(ev));
    if (events_.size() > capacity_) events_.pop_front();
  }
  cv_.notify_all();
}

std::uint64_t ChangeFeed::LastSeq() {
  std::lock_guard lock(mu_);
  return last_;
}

// With events 5 to 9 held, 4 returns from 5 on, 9 returns nothing, 3 is lost because 4 is gone,
// and 10 is lost because it lies ahead.
std::vector<ChangeEvent> ChangeFeed::Since(std::uint64_t after, std::size_t max, bool* lost) {
  std::lock_guard lock(mu_);
  std::vector<ChangeEvent> out;
  *lost = after > last_ || (after < last_ && (events_.empty() || events_.front().seq > after + 1));
  if (*lost || events_.empty()) return out;
  // With 5 at the front and 6 already seen, the start index is 6 + 1 - 5 = 2, which is event 7.
  std::size_t start = after + 1 >= events_.front().seq ? after + 1 - events_.front().seq : 0;
  for (std::size_t k = start; k < events_.size() && out.size() < max; ++k) out.push_back(events_[k]);
  return out;
}

// False also means the feed was closed, even if a newer event exists. The condition is tested
// under the lock, so an event added just before the wait is not missed.
bool ChangeFeed::Wait(std::uint64_t after, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return last_ > after || closed_; }) && !closed_;
}

void ChangeFeed::DropHistory() {
  {
    std::lock_guard lock(mu_);
    // Draws until the number differs, since an equal generation would leave earlier tokens looking
    // current. The sequence counter is not reset.
    std::uint64_t next = generation_;
    while (next == generation_) RAND_bytes(reinterpret_cast<unsigned char*>(&next), sizeof next);
    generation_ = next;
    events_.clear();
  }
  cv_.notify_all();
}

void ChangeFeed::WakeAll() {
  {
    std::lock_guard lock(mu_);
    // Nothing resets this flag, so later waits return false at once.
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace kova::tools::devdb
