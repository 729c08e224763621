#pragma once
// A file built on disk before it is sent, so that a failure half-way sends nothing and memory
// stays small whatever the file's size.
#include <cstdio>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine {

class Spool final : public Writer {
 public:
  Spool();
  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  errors::error Write(std::string_view data) override;
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // Sends everything written, from the start.
  errors::error CopyTo(Writer& out);

 private:
  std::FILE* file_;
  std::uint64_t size_ = 0;
};

}  // namespace kova::io_engine
