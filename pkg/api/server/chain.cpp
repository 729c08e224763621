/*
 * Wraps a handler in four nested steps that fill the request's context and log the exchange. Each
 * step sets its part and calls the next, so what an outer step stores is there for the inner ones:
 * the logging step needs the language and the logger set before it. That innermost step reads the
 * body, runs the handler behind an Observer and logs status, duration and failure text. It can
 * also end the request itself when the body can't be read.
 */
#include "pkg/api/server/chain.h"

#include <chrono>

#include <fmt/format.h>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/server/http/websocket.h"
#include "pkg/redact/rule.h"

namespace kova::api::server {
namespace {

using logger::FieldValue;

// Like Go's time.Duration text: "850ns", "12.5µs", "3.2104ms", "1.5s".
std::string DurationText(std::chrono::nanoseconds d) {
  // The unit is the largest that keeps the number at 1 or more: 12500 ns is past the 1000 limit,
  // formats as "12.500" and is trimmed to "12.5" before "µs" is added.
  auto n = d.count();
  auto trim = [](std::string s) {
    // Zeros may go only after a decimal point; otherwise "100" would shrink to "1".
    if (s.find('.') == std::string::npos) return s;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
  };
  if (n < 1000) return fmt::format("{}ns", n);
  auto x = static_cast<double>(n);
  if (n < 1000000) return trim(fmt::format("{:.3f}", x / 1e3)) + "µs";
  if (n < 1000000000) return trim(fmt::format("{:.6f}", x / 1e6)) + "ms";
  return trim(fmt::format("{:.9f}", x / 1e9)) + "s";
}

// Passes the handler's answer on as it is written, noting its status; the body is copied only
// when it is to be logged.
class Observer final : public http::ResponseWriter {
 public:
  Observer(http::ResponseWriter& w, bool keep_failures) : w_(w), keep_failures_(keep_failures) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // The first status wins, so the 200 that Write announces ahead of each piece of data leaves an
    // earlier 404 noted. The repeats still go on to `w_`.
    if (!wrote_) status_ = status;
    wrote_ = true;
    w_.WriteHeader(status);
  }
  errors::error Write(std::string_view data) override {
    WriteHeader(200);
    if (keep_failures_ && status_ != 200) body_.append(data);
    return w_.Write(data);
  }
  errors::Result<std::unique_ptr<http::WebSocket>> Upgrade(http::Request& r, const http::WebSocketOptions& o) override {
    return w_.Upgrade(r, o);
  }

  int status_ = 200;
  std::string body_;

 private:
  // Held by reference, so the wrapped writer must outlive the observer; here it lives on the stack
  // of one ServeHTTP call.
  http::ResponseWriter& w_;
  bool keep_failures_;
  bool wrote_ = false;
};

class Step : public http::Handler {
 public:
  explicit Step(http::HandlerPtr next) : next_(std::move(next)) {}
  // Asks inward, so the outermost step answers with what the wrapped handler declares.
  http::RouteNeeds Needs(const http::Request& r) const override { return next_->Needs(r); }

 protected:
  http::HandlerPtr next_;
};

class ContentLanguage final : public Step {
 public:
  using Step::Step;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    r.context.language = r.headers.Get("X-Language");
    next_->ServeHTTP(w, r);
  }
};

class Decoder final : public Step {
 public:
  Decoder(http::HandlerPtr next, decoder::DecoderPtr decoder) : Step(std::move(next)), decoder_(std::move(decoder)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    r.context.decoder = decoder_;
    next_->ServeHTTP(w, r);
  }

 private:
  decoder::DecoderPtr decoder_;
};

class RequestLogger final : public Step {
 public:
  RequestLogger(http::HandlerPtr next, logger::LoggerPtr log) : Step(std::move(next)), log_(std::move(log)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto method = fmt::format("{} {} {}", r.remote_addr, r.method, redact::Target(r.target));
    // Has to happen before RequestLogging runs, as that step takes its logger from the context.
    r.context.logger = log_->WithFields({{"method", FieldValue(std::move(method))}});
    next_->ServeHTTP(w, r);
  }

 private:
  logger::LoggerPtr log_;
};

class RequestLogging final : public Step {
 public:
  using Step::Step;
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    auto log = r.context.Logger();
    // Started before the body is read, so the logged duration includes the time the client takes
    // to send it.
    auto start = std::chrono::steady_clock::now();
    auto request_log = log->WithFields({{"stage", FieldValue(std::string("request"))}});
    // The route's needs are asked before the body is touched, because they decide whether it may
    // be read here.
    const http::RouteNeeds& needs = http::NeedsOf(*next_, r);
    if (!LogRequest(w, r, needs, *log, *request_log)) return;
    if (needs.websocket) {
      // A websocket route gets the original writer and no response line.
      next_->ServeHTTP(w, r);
      return;
    }
    bool debug = log->Enabled(logger::Level::Debug);
    Observer seen(w, debug);
    next_->ServeHTTP(seen, r);
    if (!debug) return;
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto response_log = log->WithFields({{"stage", FieldValue(std::string("response"))},
                                         {"status-code", FieldValue(std::int64_t{seen.status_})},
                                         {"response-duration", FieldValue(DurationText(elapsed))},
                                         {"url-path", FieldValue(r.path)}});
    // Any status but 200, a 201 too, gives two lines: the redacted body, which may be empty, then
    // the empty message carrying the same fields.
    if (seen.status_ != 200) response_log->Debug(redact::Json(seen.body_));
    response_log->Debug("");
  }

 private:
  // False when the request has ended here.
  static bool LogRequest(http::ResponseWriter& w, http::Request& r, const http::RouteNeeds& needs, logger::Logger& log,
                         logger::Logger& request_log) {
    bool debug = request_log.Enabled(logger::Level::Debug);
    // The body stays unread for the handler to stream, so the log line can't show it.
    if (needs.stream_limit) {
      if (debug) {
        request_log.Debugf("Addr: {}, Method: {}, URL: {}, Body: not in logs because it's too big", r.remote_addr,
                           r.method, redact::Target(r.target));
      }
      return true;
    }
    // Read whatever the log level, since the handlers behind rely on the buffered body.
    if (auto err = r.ReadBody()) {
      log.Debug("Err when read body", err);
      // Only the size error is answered with its own text. Other failures go to the log in detail,
      // while the client gets the unwrapped text in the request's language.
      if (http::IsTooLarge(err)) {
        http::Error(w, errors::Text(err), 413);
      } else {
        http::Error(w, errors::Unwrap(err, r.context.language), 500);
      }
      return false;
    }
    if (debug) {
      request_log.Debugf("Addr: {}, Method: {}, URL: {}, Body: {}\nFields:", r.remote_addr, r.method,
                         redact::Target(r.target), redact::Json(r.Body()));
    }
    return true;
  }
};

}  // namespace

// Built from the inside out: the step wrapped last runs first, giving language, decoder, logger,
// logging, then `next`. Reordering these lines changes what each step finds in the context.
http::HandlerPtr WithMiddleware(http::HandlerPtr next, logger::LoggerPtr logger, ChainOptions options) {
  auto decoder = decoder::New({.ignore_unknown_keys = true, .typed_json = options.typed_json});
  http::HandlerPtr h = std::make_shared<RequestLogging>(std::move(next));
  h = std::make_shared<RequestLogger>(std::move(h), std::move(logger));
  h = std::make_shared<Decoder>(std::move(h), std::move(decoder));
  return std::make_shared<ContentLanguage>(std::move(h));
}

}  // namespace kova::api::server
