#pragma once
// Test doubles of the listener's side: a response writer that keeps what a handler writes, and
// a request body read from a text.
#include <algorithm>
#include <string>

#include "pkg/api/server/http/http.h"

namespace kova::api::server::http {

class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return status ? late : headers; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  errors::error Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return nullptr;
  }
  // The status as sent: 200 when the handler wrote none.
  int Status() const { return status ? status : 200; }

  int status = 0;
  Headers headers;
  Headers late;
  std::string body;
};

// A body read from a text; with `fail` every read fails as a dropped connection would.
class StringSource final : public BodySource {
 public:
  explicit StringSource(std::string s, bool fail = false) : s_(std::move(s)), fail_(fail) {}
  errors::Result<std::size_t> Read(char* data, std::size_t size) override {
    if (fail_) return errors::New("connection reset");
    auto n = std::min(size, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, data);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
  bool fail_;
};

}  // namespace kova::api::server::http
