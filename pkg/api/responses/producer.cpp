#include "pkg/api/responses/producer.h"

#include <boost/json.hpp>

namespace kova::api::responses {
namespace {

struct Marshal {
  errors::Result<std::string> operator()(const std::monostate&) const { return std::string(); }
  errors::Result<std::string> operator()(const errors::error& err) const {
    // A failure is encoded as its text; the adapter replaces it by an ErrorResponse first.
    return EscapeHtmlInJson(boost::json::serialize(boost::json::value(errors::Text(err))));
  }
  errors::Result<std::string> operator()(const Json& json) const { return json.text; }
  errors::Result<std::string> operator()(const JsonFn& fn) const {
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
    for (const auto& [k, v] : Attributes) a[k] = v;
    o["attributes"] = std::move(a);
  }
  return EscapeHtmlInJson(boost::json::serialize(o));
}

std::string EscapeHtmlInJson(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kova::api::responses
