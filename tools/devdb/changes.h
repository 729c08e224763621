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
  std::string op;  // insert, update, replace, delete, drop
  Value key = Value::Document();  // documentKey
  Value full;                     // the document of an insert or replace
  Value description;              // updateDescription
  Value cluster_time;
  std::int64_t wall_ms = 0;
};

// The resume token of a position in the feed; `invalidate` marks the token of an invalidate event.
Value ResumeToken(std::uint64_t seq, bool invalidate);
// Reads a token; false for one this server did not make.
bool ParseResumeToken(const Value& token, std::uint64_t* seq, bool* invalidate);

class ChangeFeed {
 public:
  explicit ChangeFeed(std::size_t capacity = 100000) : capacity_(capacity) {}

  // Stamps the event with the next sequence number and cluster time.
  void Append(ChangeEvent ev);
  std::uint64_t LastSeq();
  // Events after `after`, at most `max`. `lost` is set when events after `after` were dropped.
  std::vector<ChangeEvent> Since(std::uint64_t after, std::size_t max, bool* lost);
  // Waits until an event after `after` exists or the deadline passes; false on time-out.
  bool Wait(std::uint64_t after, std::chrono::steady_clock::time_point deadline);
  // Wakes every waiter (used at shutdown).
  void WakeAll();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeEvent> events_;
  std::uint64_t last_ = 0;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace kova::tools::devdb
