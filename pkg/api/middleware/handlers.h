#pragma once
// Adapters that turn REST handlers and gates into HTTP handlers.
#include <functional>
#include <memory>
#include <vector>

#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"

namespace kova::api::middleware {

namespace http = server::http;

// A REST handler: gives a producer, or none when it has written its answer itself.
using AppFn = std::function<responses::ProducerPtr(http::ResponseWriter&, http::Request&)>;

// Writes 200 with the producer's payload, or any other status with an ErrorResponse whose
// message is the failure's text in the request's language and whose attributes name the failed
// rule of each field that a validation refused.
class AppHandler final : public http::Handler {
 public:
  explicit AppHandler(AppFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  AppFn fn_;
};

http::HandlerPtr App(AppFn fn);

// Writes the producer's answer as AppHandler does.
void WriteAnswer(http::ResponseWriter& w, http::Request& r, responses::HTTPResponseProducer& producer);

// A step of a handler chain: calls `next` to let the request go on, or answers itself. An error
// is answered with the plain-text 500.
using MiddlewareFn = std::function<errors::error(http::ResponseWriter&, http::Request&, http::Handler& next)>;

class MiddlewareHandler {
 public:
  MiddlewareHandler(MiddlewareFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) const;

 private:
  MiddlewareFn fn_;
};

// The steps in order, then `last`.
http::HandlerPtr Chain(std::vector<MiddlewareHandler> steps, http::HandlerPtr last);

}  // namespace kova::api::middleware
