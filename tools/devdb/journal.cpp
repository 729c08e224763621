/*
 * Stores records as frames of length, checksum and body, and reads them back. Records pass through
 * Frame into pending_ with Add, and Flush hands the whole batch to the descriptor. Rewrite is the
 * only place that opens that descriptor, so it has to succeed before Add keeps anything. Read
 * works on the path alone and needs no instance.
 */
#include "tools/devdb/journal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kova::tools::devdb {

namespace {

std::string PathOf(const std::string& dir) { return dir + "/journal"; }

void PutU32(std::string& out, std::uint32_t v) {
  // Lowest byte first on any host: 0x30 is stored as 30 00 00 00.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::uint32_t GetU32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  // Without the unsigned cast a byte such as 0x80 could sign-extend and set the upper bits of v.
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(k)]);
  return v;
}

std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

errors::error WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::New(std::string("journal write: ") + std::strerror(errno));
    // A write may take only part of the data, so the loop goes on from the first unwritten byte.
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

std::string Frame(const Value& record) {
  std::string body = ToBytes(record);
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  PutU32(out, Crc(body));
  return out + body;
}

}  // namespace

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

errors::error Journal::Read(const std::string& dir, const std::function<void(const Value&)>& each) {
  std::ifstream in(PathOf(dir), std::ios::binary);
  // A journal that cannot be opened counts as empty, which covers the first start in a new
  // directory.
  if (!in) return nullptr;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at + 8 <= data.size()) {
    std::uint32_t len = GetU32(data, at);
    if (at + 8 + len > data.size()) break;
    std::string body = data.substr(at + 8, len);
    if (Crc(body) != GetU32(data, at + 4)) break;
    bool ok = false;
    Value rec = FromBsonData(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), &ok);
    // The next frame is found only through this one's length, so reading ends at the first bad
    // frame.
    if (!ok) break;
    each(rec);
    at += 8 + len;
  }
  return nullptr;
}

errors::error Journal::Rewrite(const std::string& dir, const std::vector<Value>& records) {
  std::string tmp = PathOf(dir) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::New("journal open " + tmp + ": " + std::strerror(errno));
  std::string data;
  for (const auto& r : records) data += Frame(r);
  errors::error err = WriteAll(fd, data);
  // Synced before the rename, so that the final name does not come to stand for data a crash could
  // still lose.
  if (!err && ::fsync(fd) != 0) err = errors::New(std::string("journal sync: ") + std::strerror(errno));
  ::close(fd);
  if (err) return err;
  if (::rename(tmp.c_str(), PathOf(dir).c_str()) != 0) {
    return errors::New(std::string("journal rename: ") + std::strerror(errno));
  }
  // The old descriptor still refers to the replaced file, and appends to it would vanish with that
  // file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(PathOf(dir).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return errors::New(std::string("journal reopen: ") + std::strerror(errno));
  return nullptr;
}

void Journal::Add(const Value& record) {
  if (fd_ >= 0) pending_ += Frame(record);
}

errors::error Journal::Flush() {
  if (pending_.empty()) return nullptr;
  errors::error err = WriteAll(fd_, pending_);
  pending_.clear();
  return err;
}

}  // namespace kova::tools::devdb
