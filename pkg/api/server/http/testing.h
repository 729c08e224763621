#pragma once
// A response writer for tests: keeps what a handler writes.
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

}  // namespace kova::api::server::http
