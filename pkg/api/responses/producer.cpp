/*
 * Builds a handler's answer and encodes its payload as text. OK and Fail wrap a status and a
 * payload in a shared producer; MarshalBody then picks the encoding by the alternative the payload
 * holds. ErrorResponse encodes itself.
 */
#include "pkg/api/responses/producer.h"

#include <boost/json.hpp>

#include "pkg/shared/text/text.h"

namespace kova::api::responses {
namespace {

// The visitor has one overload per Payload alternative, so a new alternative without an overload
// here fails to compile.
struct Marshal {
  errors::Result<std::string> operator()(const std::monostate&) const { return std::string(); }
  errors::Result<std::string> operator()(const errors::error& err) const {
    // A failure is encoded as its text; the adapter replaces it by an ErrorResponse first.
    return shared::text::EscapeHtmlInJson(boost::json::serialize(boost::json::value(errors::Text(err))));
  }
  errors::Result<std::string> operator()(const Json& json) const { return json.text; }
  errors::Result<std::string> operator()(const JsonFn& fn) const {
    // Calling an empty std::function would throw, so an unset one encodes as an absent payload
    // does.
    if (!fn) return std::string();
    return fn();
  }
};

}  // namespace

errors::Result<std::string> JSONResponseProducer::MarshalBody() const { return std::visit(Marshal{}, Body); }

ProducerPtr OK(Payload body) { return std::make_shared<JSONResponseProducer>(200, std::move(body)); }

ProducerPtr Fail(int code, errors::error err) { return std::make_shared<JSONResponseProducer>(code, std::move(err)); }

std::string ErrorResponse::ToJson() const {
  boost::json::object o;
  if (!Message.empty()) o["message"] = Message;
  if (!Attributes.empty()) {
    boost::json::object a;
    // The map iterates in key order, so equal attributes give equal text.
    for (const auto& [k, v] : Attributes) a[k] = v;
    o["attributes"] = std::move(a);
  }
  return shared::text::EscapeHtmlInJson(boost::json::serialize(o));
}

}  // namespace kova::api::responses
