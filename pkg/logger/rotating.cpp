/*
 * Writes log entries to one file and, when the next entry would push it past its size limit,
 * renames it to a time-stamped backup and starts an empty one. Entries go from sink_it_ to Append,
 * which opens the file on first use and calls Rotate when needed. A successful Rotate wakes one
 * background thread through Mill; that thread finds backups by the time in their names, deletes
 * surplus or old ones and can gzip the rest. spdlog's base_sink mutex covers file_ and size_ while
 * logging, and mill_mu_ covers the thread's flags.
 */
#include "pkg/logger/rotating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kova::logger {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr const char* kGzip = ".gz";

void Report(std::string_view what) { fmt::print(stderr, "logger: {}\n", what); }

// Reads errno when called, so nothing that could change errno may come between the failed call and
// this one.
std::string ErrnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::error_code(errno, std::generic_category()).message());
}

struct NameParts {
  fs::path dir;
  std::string prefix;  // base name without extension, then "-"
  std::string ext;
};

// "/var/log/server.log" gives "/var/log", "server-" and ".log". Only the last extension is cut, so
// "a/b.c.txt" gives the prefix "b.c-".
NameParts Split(const std::string& filename) {
  fs::path p(filename);
  return {p.parent_path(), p.stem().string() + "-", p.extension().string()};
}

std::string UtcStamp(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The fixed-width fields make 23 characters, the length StampOf demands, so the two formats must
  // change together.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The rotation time written in a backup's name, when `name` is one of ours.
std::optional<Clock::time_point> StampOf(const std::string& name, const NameParts& parts) {
  std::string rest = name;
  if (rest.size() > 3 && rest.ends_with(kGzip)) rest.resize(rest.size() - 3);
  if (!rest.starts_with(parts.prefix) || !rest.ends_with(parts.ext)) return std::nullopt;
  std::string stamp = rest.substr(parts.prefix.size(), rest.size() - parts.prefix.size() - parts.ext.size());
  std::tm tm{};
  int ms = 0;
  int used = 0;
  // %n records how far the scan got. Requiring both that count and the length to be 23 rejects
  // short fields and trailing text, so "server-old.log" is not taken for a backup and is left out
  // of pruning.
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
      used != static_cast<int>(stamp.size()) || stamp.size() != 23) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, matching gmtime_r in UtcStamp; mktime would shift each stamp
  // by the local offset.
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

struct Backup {
  fs::path path;
  Clock::time_point stamp;
  bool gzipped;
};

std::vector<Backup> ListBackups(const std::string& filename) {
  NameParts parts = Split(filename);
  fs::path dir = parts.dir.empty() ? fs::path(".") : parts.dir;
  std::vector<Backup> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (auto stamp = StampOf(name, parts)) out.push_back({entry.path(), *stamp, name.ends_with(kGzip)});
  }
  if (ec) Report(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });
  return out;
}

void Remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) Report(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
}

bool Gzip(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  gzFile out = gzopen(dst.c_str(), "wb");
  if (!in || out == nullptr) {
    if (out != nullptr) gzclose(out);
    return false;
  }
  std::vector<char> buf(std::size_t{64} * 1024);
  bool ok = true;
  // A short last read sets the fail bit, but gcount still holds its bytes and they are written
  // before the stream is tested again: 100 KiB goes as 64 and then 36.
  while (ok && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<unsigned>(in.gcount());
    if (n > 0 && gzwrite(out, buf.data(), n) != static_cast<int>(n)) ok = false;
  }
  // gzclose writes out the remaining compressed data, so its result counts too. It stands first so
  // that the handle is closed even when ok is already false. The eof test tells a finished read
  // from a failed one.
  ok = gzclose(out) == Z_OK && ok && in.eof();
  return ok;
}

// The source is removed only after its whole copy is written; on failure the partial copy goes and
// the source stays.
void Compress(const fs::path& src) {
  fs::path dst = src.string() + kGzip;
  if (!Gzip(src, dst)) {
    Report(fmt::format("cannot compress {}", src.string()));
    Remove(dst);
    return;
  }
  Remove(src);
}

}  // namespace

std::string BackupName(const std::string& filename, Clock::time_point t) {
  NameParts parts = Split(filename);
  return (parts.dir / (parts.prefix + UtcStamp(t) + parts.ext)).string();
}

RotatingFileSink::RotatingFileSink(Rotation rotation) : rotation_(std::move(rotation)) {}

RotatingFileSink::~RotatingFileSink() {
  {
    std::lock_guard lock(mill_mu_);
    // MillLoop checks mill_pending_ before it returns, so a cleanup already asked for still
    // finishes before the join below.
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
  Close();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  Append(std::string_view(buf.data(), buf.size()));
}

void RotatingFileSink::flush_() {
  // A write that failed earlier leaves the error indicator set: entries were lost.
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::ferror(file_) != 0)) {
    throw spdlog::spdlog_ex(ErrnoText("cannot flush", rotation_.filename));
  }
}

void RotatingFileSink::Append(std::string_view entry) {
  if (entry.size() > rotation_.max_bytes) {
    Report(fmt::format("write length {} exceeds maximum file size {}", entry.size(), rotation_.max_bytes));
    return;
  }
  if (file_ == nullptr && !OpenExistingOrNew(entry.size())) return;
  // With a limit of 100 and size_ at 60, an entry of 40 still fits and one of 41 rotates first. If
  // rotation fails, this entry is dropped, file_ stays null and the next Append tries to open the
  // file again.
  if (size_ + entry.size() > rotation_.max_bytes && !Rotate()) return;
  std::size_t n = std::fwrite(entry.data(), 1, entry.size(), file_);
  size_ += n;
  if (n != entry.size()) Report(ErrnoText("cannot write", rotation_.filename));
}

bool RotatingFileSink::OpenExistingOrNew(std::size_t len) {
  struct stat st {};
  if (::stat(rotation_.filename.c_str(), &st) != 0) return OpenNew();
  if (static_cast<std::uint64_t>(st.st_size) + len >= rotation_.max_bytes) return Rotate();
  file_ = std::fopen(rotation_.filename.c_str(), "ab");
  if (file_ == nullptr) {
    Report(ErrnoText("cannot open", rotation_.filename));
    return OpenNew();
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Moves an existing file aside under a free backup name and starts an empty one.
bool RotatingFileSink::OpenNew() {
  const std::string& name = rotation_.filename;
  std::error_code ec;
  fs::path dir = fs::path(name).parent_path();
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) {
    Report(fmt::format("cannot make directories for {}: {}", name, ec.message()));
    return false;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    auto t = Clock::now();
    std::string backup = BackupName(name, t);
    // Two rotations in one millisecond would get the same name and rename would replace the
    // earlier backup, so the time moves on until neither the plain nor the gzipped name is taken.
    while (fs::exists(backup, ec) || fs::exists(backup + kGzip, ec)) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(name, t);
    }
    if (std::rename(name.c_str(), backup.c_str()) != 0) {
      Report(ErrnoText("cannot rename", name));
      return false;
    }
  }
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  file_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (file_ == nullptr) {
    // Reported before the descriptor is closed, because close could change errno.
    Report(ErrnoText("cannot open", name));
    if (fd >= 0) ::close(fd);
    return false;
  }
  size_ = 0;
  return true;
}

bool RotatingFileSink::Rotate() {
  Close();
  if (!OpenNew()) return false;
  Mill();
  return true;
}

void RotatingFileSink::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

void RotatingFileSink::Mill() {
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  if (!mill_.joinable()) mill_ = std::thread([this] { MillLoop(); });
  mill_cv_.notify_all();
}

void RotatingFileSink::MillLoop() {
  std::unique_lock lock(mill_mu_);
  while (true) {
    mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
    if (mill_pending_) {
      // Cleared before the work starts, so a rotation during MillOnce sets it again and gets its
      // own pass. The lock is released for the pass so that Mill does not hold up logging during
      // disk work.
      mill_pending_ = false;
      lock.unlock();
      MillOnce();
      lock.lock();
      continue;
    }
    return;
  }
}

// Deletes backups beyond the newest `max_backups` and older than `max_age_days`, then compresses
// the rest. A backup and its compressed copy count as one.
void RotatingFileSink::MillOnce() {
  std::vector<Backup> backups = ListBackups(rotation_.filename);
  std::vector<Backup> keep;
  std::vector<std::string> kept_names;
  // Ages beyond any clock's reach keep every backup.
  constexpr std::int64_t kFarDays = 365LL * 200;
  bool aged = rotation_.max_age_days > 0 && rotation_.max_age_days < kFarDays;
  auto oldest = Clock::now() - std::chrono::hours(24) * (aged ? rotation_.max_age_days : 0);
  for (const Backup& b : backups) {
    // Both forms of a backup reduce to the same plain name. With max_backups at 1, a newest x.log
    // and x.log.gz are both kept, since the second is found in kept_names, and the next older name
    // is removed.
    std::string plain = b.path.string();
    if (b.gzipped) plain.resize(plain.size() - 3);
    bool counted = std::find(kept_names.begin(), kept_names.end(), plain) != kept_names.end();
    bool too_many =
        rotation_.max_backups > 0 && !counted && kept_names.size() >= static_cast<std::size_t>(rotation_.max_backups);
    bool too_old = aged && b.stamp < oldest;
    if (too_many || too_old) {
      Remove(b.path);
      continue;
    }
    if (!counted) kept_names.push_back(plain);
    keep.push_back(b);
  }
  if (!rotation_.compress) return;
  for (const Backup& b : keep) {
    if (!b.gzipped) Compress(b.path);
  }
}

}  // namespace kova::logger
