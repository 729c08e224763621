/*
 * Turns producers and errors into written HTTP answers and links middleware steps into one
 * handler. WriteAnswer replaces the payload of an answer other than 200 with a JSON error body,
 * while an error returned by a step or met in writing leads to a plain-text 500. Chain nests the
 * steps, so that each holds the next one and decides whether to call it.
 */
#include "pkg/api/middleware/handlers.h"

#include "pkg/validator/validator.h"

namespace kova::api::middleware {
namespace {

errors::error WriteResponse(http::ResponseWriter& w, const responses::HTTPResponseProducer& p) {
  w.Header().Set("Content-Type", p.ContentType());
  // The body is made before the status is sent, so a failure here can still be answered with 500.
  auto body = p.MarshalBody();
  if (!body) return body.err();
  w.WriteHeader(p.HTTPCode());
  if (body->empty()) return nullptr;
  return w.Write(*body);
}

std::string PayloadText(const responses::Payload& payload) {
  if (const auto* err = std::get_if<errors::error>(&payload)) return errors::Text(*err);
  if (const auto* json = std::get_if<responses::Json>(&payload)) return json->text;
  return {};
}

errors::error PayloadError(const responses::Payload& payload) {
  const auto* err = std::get_if<errors::error>(&payload);
  return err ? *err : nullptr;
}

// The failed rule of each refused field ("max=50"), so that a form can mark the field.
std::map<std::string, std::string> Findings(const errors::error& err) {
  std::map<std::string, std::string> out;
  auto found = validator::FindingsOf(err);
  if (!found) return out;
  for (const auto& f : found->items()) {
    // The parameter is added only when the tag lacks it: "max" with "50" gives "max=50", and a tag
    // "max=50" stays as it is.
    auto rule = f.param.empty() || f.tag.find('=') != std::string::npos ? f.tag : f.tag + "=" + f.param;
    // emplace keeps the first rule found for a field and drops later ones.
    out.emplace(f.field, std::move(rule));
  }
  return out;
}

class ChainStep final : public http::Handler {
 public:
  ChainStep(MiddlewareHandler step, http::HandlerPtr next) : step_(std::move(step)), next_(std::move(next)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { step_.ServeHTTP(w, r, *next_); }
  // Passes the question down the chain, so a gate several steps ahead of the router still learns
  // the route's needs.
  http::RouteNeeds Needs(const http::Request& r) const override { return next_->Needs(r); }

 private:
  MiddlewareHandler step_;
  http::HandlerPtr next_;
};

}  // namespace

void WriteAnswer(http::ResponseWriter& w, http::Request& r, responses::HTTPResponseProducer& producer) {
  auto log = r.context.Logger();
  if (producer.HTTPCode() != 200) {
    log->Errorf("{}", PayloadText(producer.GetPayload()));
    // Copied out before SetPayload replaces the payload that holds it.
    const auto err = PayloadError(producer.GetPayload());
    responses::ErrorResponse body{errors::Unwrap(err, r.context.language), Findings(err)};
    producer.SetPayload(responses::Json{body.ToJson()});
  }
  if (auto err = WriteResponse(w, producer)) {
    log->Errorf("[ServeHTTP] Could not write response: {}", errors::Text(err));
    http::Error(w, errors::Unwrap(err, r.context.language), 500);
  }
}

void AppHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto producer = fn_(w, r);
  if (producer) WriteAnswer(w, r, *producer);
}

http::HandlerPtr App(AppFn fn) { return std::make_shared<AppHandler>(std::move(fn)); }

void MiddlewareHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r, http::Handler& next) const {
  auto err = fn_(w, r, next);
  if (!err) return;
  r.context.Logger()->Errorf("{}", errors::Text(err));
  http::Error(w, errors::Unwrap(err, r.context.language), 500);
}

http::HandlerPtr Chain(std::vector<MiddlewareHandler> steps, http::HandlerPtr last) {
  // Built from the back: for steps A and B it wraps `last` in B and that in A, so A runs first.
  // Without steps `last` is returned unchanged.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) last = std::make_shared<ChainStep>(*it, std::move(last));
  return last;
}

}  // namespace kova::api::middleware
