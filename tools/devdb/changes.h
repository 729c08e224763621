#pragma once
// The feed of change events that change streams read; kept in memory, newest last.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devdb/value.h"

namespace kova::tools::devdb {

struct ChangeEvent {
  std::uint64_t seq = 0;
  std::string db;
  std::string coll;
  std::string op;                 // insert, update, replace, delete, drop
  Value key = Value::Document();  // documentKey
  Value full;                     // the document of an insert or replace
  Value description;              // updateDescription
  Value cluster_time;
  std::int64_t wall_ms = 0;
};

// A position in a feed: the feed's generation (one per data directory, or per run without one)
// and the sequence number of the last event seen.
struct FeedPosition {
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  bool invalidate = false;  // the token of an invalidate event
};

Value ResumeToken(const FeedPosition& at);
// Reads a token; false for one this server did not make.
bool ParseResumeToken(const Value& token, FeedPosition* at);

class ChangeFeed {
 public:
  // Starts a new generation numbered from zero.
  explicit ChangeFeed(std::size_t capacity = 100000);

  // Continues a generation whose last event was `last` (from a journal); its history is gone.
  void Restore(std::uint64_t generation, std::uint64_t last);
  std::uint64_t Generation();
  // Stamps the event with the next sequence number and cluster time.
  void Append(ChangeEvent ev);
  std::uint64_t LastSeq();
  // Events after `after`, at most `max`. `lost` is set when events after `after` were dropped or
  // `after` lies beyond the last event.
  std::vector<ChangeEvent> Since(std::uint64_t after, std::size_t max, bool* lost);
  // Waits until an event after `after` exists or the deadline passes; false on time-out.
  bool Wait(std::uint64_t after, std::chrono::steady_clock::time_point deadline);
  // Forgets every event and starts a new generation, as when history runs out: open change
  // streams and every earlier resume token get 286 ChangeStreamHistoryLost.
  void DropHistory();
  // Wakes every waiter (used at shutdown).
  void WakeAll();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeEvent> events_;
  std::uint64_t generation_;
  std::uint64_t last_ = 0;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace kova::tools::devdb
