#include "pkg/api/server/chain.h"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/api/request-context/context.h"

namespace kova::api::server {
namespace {

namespace rc = request_context;
using logger::FieldValue;

constexpr std::array<std::string_view, 4> kUnloggedBodies = {"/firmware", "/import", "/capture-biometrics",
                                                             "/avatar"};

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

bool IsSecretName(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return Contains(lower, "password") || Contains(lower, "passphrase") || Contains(lower, "token");
}

void Redact(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& member : *o) {
      if (IsSecretName(member.key())) {
        member.value() = "[REDACTED]";
      } else {
        Redact(member.value());
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) Redact(item);
  }
}

// Like Go's time.Duration text: "850ns", "12.5µs", "3.2104ms", "1.5s".
std::string DurationText(std::chrono::nanoseconds d) {
  auto n = d.count();
  auto trim = [](std::string s) {
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (n < 1000) return fmt::format("{}ns", n);
  if (n < 1000000) return trim(fmt::format("{:.3f}", n / 1e3)) + "µs";
  if (n < 1000000000) return trim(fmt::format("{:.6f}", n / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", n / 1e9)) + "s";
}

// Keeps the handler's answer in memory until it returns.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!wrote_) status_ = status;
    wrote_ = true;
  }
  errors::error Write(std::string_view data) override {
    WriteHeader(200);
    body_.append(data);
    return nullptr;
  }

  int status_ = 200;
  bool wrote_ = false;
  http::Headers headers_;
  std::string body_;
};

class Step : public http::Handler {
 public:
  explicit Step(http::HandlerPtr next) : next_(std::move(next)) {}

 protected:
  http::HandlerPtr next_;
};

class ContentLanguage final : public Step {
 public:
  using Step::Step;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    rc::WithLanguage(r, r.headers.Get("X-Language"));
    next_->ServeHTTP(w, r);
  }
};

class Decoder final : public Step {
 public:
  Decoder(http::HandlerPtr next, std::any decoder) : Step(std::move(next)), decoder_(std::move(decoder)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    r.context.Set(rc::kDecoder, decoder_);
    next_->ServeHTTP(w, r);
  }

 private:
  std::any decoder_;
};

class RequestLogger final : public Step {
 public:
  RequestLogger(http::HandlerPtr next, logger::LoggerPtr log) : Step(std::move(next)), log_(std::move(log)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto method = fmt::format("{} {} {}", r.remote_addr, r.method, r.target);
    rc::WithLogger(r, log_->WithFields({{"method", FieldValue(std::move(method))}}));
    next_->ServeHTTP(w, r);
  }

 private:
  logger::LoggerPtr log_;
};

class RequestLogging final : public Step {
 public:
  using Step::Step;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto log = rc::GetLogger(r);
    auto start = std::chrono::steady_clock::now();
    auto request_log = log->WithFields({{"stage", FieldValue(std::string("request"))}});
    if (!LogRequest(w, r, *log, *request_log)) return;
    if (Contains(r.path, "/api/ws")) {
      next_->ServeHTTP(w, r);
      return;
    }
    Recorder rec;
    next_->ServeHTTP(rec, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto response_log = log->WithFields({{"stage", FieldValue(std::string("response"))},
                                         {"status-code", FieldValue(std::int64_t{rec.status_})},
                                         {"response-duration", FieldValue(DurationText(elapsed))},
                                         {"url-path", FieldValue(r.path)}});
    if (rec.status_ != 200 && response_log->Enabled(logger::Level::Debug)) {
      response_log->Debug(RedactBody(rec.body_));
    }
    response_log->Debug("");
    Forward(rec, w, *request_log);
  }

 private:
  // False when the request has ended here.
  static bool LogRequest(http::ResponseWriter& w, http::Request& r, logger::Logger& log, logger::Logger& request_log) {
    bool debug = request_log.Enabled(logger::Level::Debug);
    if (std::any_of(kUnloggedBodies.begin(), kUnloggedBodies.end(), [&](auto f) { return Contains(r.path, f); })) {
      if (debug) {
        request_log.Debugf("Addr: {}, Method: {}, URL: {}, Body: not in logs because it's too big", r.remote_addr,
                           r.method, r.target);
      }
      return true;
    }
    if (auto err = r.ReadBody()) {
      log.Debug("Err when read body", err);
      http::Error(w, errors::Text(err), 500);
      return false;
    }
    if (debug) {
      request_log.Debugf("Addr: {}, Method: {}, URL: {}, Body: {}\nFields:", r.remote_addr, r.method, r.target,
                         RedactBody(r.Body()));
    }
    return true;
  }

  static void Forward(Recorder& rec, http::ResponseWriter& w, logger::Logger& request_log) {
    for (const auto& [name, value] : rec.headers_.All()) w.Header().Add(name, value);
    w.WriteHeader(rec.status_);
    if (rec.body_.empty()) return;
    if (auto err = w.Write(rec.body_)) request_log.Error("Unexpected error:", err);
  }
};

}  // namespace

std::string RedactBody(const std::string& body) {
  if (body.empty()) return body;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return fmt::format("{} bytes", body.size());
  Redact(v);
  return boost::json::serialize(v);
}

http::HandlerPtr WithMiddleware(http::HandlerPtr next, logger::LoggerPtr logger, std::any decoder) {
  http::HandlerPtr h = std::make_shared<RequestLogging>(std::move(next));
  h = std::make_shared<RequestLogger>(std::move(h), std::move(logger));
  h = std::make_shared<Decoder>(std::move(h), std::move(decoder));
  return std::make_shared<ContentLanguage>(std::move(h));
}

}  // namespace kova::api::server
