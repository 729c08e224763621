#pragma once
// A file sink that renames the file aside when it grows past a size, then prunes and compresses
// the renamed files in the background.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace kova::logger {

struct Rotation {
  std::string filename;
  std::uint64_t max_bytes = 0;
  std::int64_t max_backups = 0;   // 0: keep all
  std::int64_t max_age_days = 0;  // 0: keep all
  bool compress = false;
};

// The name a file gets when rotated at `t`: base-2021-03-04T10-15-30.123.ext, time in UTC.
std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(Rotation rotation);
  ~RotatingFileSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void Append(std::string_view entry);
  bool OpenExistingOrNew(std::size_t len);
  bool OpenNew();
  bool Rotate();
  void Close();

  void Mill();
  void MillLoop();
  void MillOnce();

  Rotation rotation_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace kova::logger
