#pragma once
// Buffered output and input shared by the codecs.
#include <string>
#include <string_view>

#include "pkg/io-engine/engine.h"

namespace kova::io_engine::detail {

// Collects small writes and hands them on in blocks of about `size` bytes; the first failure
// sticks and later writes do nothing.
class BufferedWriter {
 public:
  BufferedWriter(Writer& out, std::size_t size) : out_(out), size_(size) { buf_.reserve(size); }
  void Append(std::string_view data) {
    if (err_) return;
    buf_.append(data);
    if (buf_.size() >= size_) Spill();
  }
  void Append(char c) {
    if (err_) return;
    buf_.push_back(c);
    if (buf_.size() >= size_) Spill();
  }
  errors::error Flush() {
    Spill();
    return err_;
  }
  const errors::error& err() const { return err_; }

 private:
  // Hands the block on; a failure is kept in err_.
  void Spill() {
    if (!err_ && !buf_.empty()) err_ = out_.Write(buf_);
    buf_.clear();
  }

  Writer& out_;
  std::size_t size_;
  std::string buf_;
  errors::error err_;
};

// Reads through a block buffer, one byte at a time.
class BufferedReader {
 public:
  BufferedReader(Reader* in, std::size_t size) : in_(in), buf_(size, '\0') {}
  // The next byte, or -1 at the end; a read failure is kept in err().
  int Get() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  int Peek() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  const errors::error& err() const { return err_; }

 private:
  bool Fill() {
    if (!in_ || err_ || eof_) return false;
    auto n = in_->Read(buf_.data(), buf_.size());
    if (!n) {
      err_ = n.err();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *n;
    return true;
  }

  Reader* in_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  errors::error err_;
};

}  // namespace kova::io_engine::detail
