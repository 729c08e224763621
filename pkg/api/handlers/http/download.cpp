/*
 * Sends a generated file as the response in two stages: the builder first fills a spool, then the
 * spool is copied to the client through a small adapter. The status and headers are written
 * between the two, which is the last moment an error answer is still possible.
 */
#include "pkg/api/handlers/http/download.h"

#include <chrono>

#include "pkg/io-engine/spool.h"

namespace kova::api::handlers::http {
namespace {

// The response body as a file's destination.
class ResponseSink final : public io_engine::Writer {
 public:
  // Keeps a reference only, so the sink must not outlive the response writer.
  explicit ResponseSink(server::http::ResponseWriter& w) : w_(w) {}
  errors::error Write(std::string_view data) override { return w_.Write(data); }

 private:
  server::http::ResponseWriter& w_;
};

}  // namespace

responses::ProducerPtr SendFile(server::http::ResponseWriter& w, const std::string& content_type,
                                const std::string& name, const std::function<errors::error(io_engine::Writer&)>& build,
                                const logger::LoggerPtr& logger) {
  io_engine::Spool spool;
  if (auto err = build(spool)) return responses::Fail(500, err);
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("Content-Disposition", "attachment;filename=" + name);
  w.WriteHeader(200);
  ResponseSink sink(w);
  // The 200 is already out, so a failed copy can only be logged, and the logger may be null.
  if (auto err = spool.CopyTo(sink)) {
    if (logger) logger->Errorf("could not send the export: {}", errors::Text(err));
  }
  return nullptr;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kova::api::handlers::http
