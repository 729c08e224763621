/*
 * Keeps written bytes in a temporary file, then replays them block by block into another writer,
 * stopping at the first error.
 */
#include "pkg/io-engine/spool.h"

#include <string>

namespace kova::io_engine {

// The constructor cannot return an error, so a null file_ is kept for Write and CopyTo to report.
Spool::Spool() : file_(std::tmpfile()) {}

Spool::~Spool() {
  if (file_) std::fclose(file_);
}

errors::error Spool::Write(std::string_view data) {
  if (!file_) return errors::New("spool: could not create a temporary file");
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return errors::New("spool: write failed");
  size_ += data.size();
  return nullptr;
}

errors::error Spool::CopyTo(Writer& out) {
  if (!file_) return errors::New("spool: could not create a temporary file");
  if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0) return errors::New("spool: read failed");
  std::string block(256 * 1024, '\0');
  while (true) {
    std::size_t n = std::fread(block.data(), 1, block.size(), file_);
    if (n == 0) break;
    if (auto err = out.Write(std::string_view(block.data(), n))) return err;
  }
  // fread gives 0 both at the end and on an error; ferror tells them apart.
  if (std::ferror(file_)) return errors::New("spool: read failed");
  return nullptr;
}

}  // namespace kova::io_engine
