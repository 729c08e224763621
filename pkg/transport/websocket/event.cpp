/*
 * Translates events to and from their JSON text and builds the payloads that sends carry. A
 * message coming in is parsed once, its fields are found by name whatever their letter case, and
 * its payload is kept as JSON text; going out, such text is placed in the envelope as it is.
 */
#include <fmt/format.h>
#include <boost/json.hpp>

#include "pkg/shared/text/text.h"
#include "pkg/transport/websocket/websocket.h"

namespace kova::transport::websocket {
namespace {

namespace json = boost::json;

std::string Quote(const std::string& text) {
  return shared::text::EscapeHtmlInJson(json::serialize(json::value(text)));
}

// The member named `key`: an exact match first, else one that differs only in letter case.
const json::value* Member(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key)) return v;
  for (const auto& m : o) {
    if (shared::text::EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

// A missing or null member counts as success and leaves `out` unchanged, so an absent type stays
// empty.
errors::error ReadText(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = Member(o, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return errors::New(fmt::format("json: \"{}\" is not a string", key));
  out = std::string(v->get_string());
  return nullptr;
}

}  // namespace

std::string EncodeEvent(const std::string& socket_id, const std::string& event_type, const std::string& payload) {
  std::string out = "{\"socketID\":" + Quote(socket_id) + ",\"eventType\":" + Quote(event_type) + ",\"payload\":";
  // The payload goes in unparsed, so the caller must pass valid JSON; empty text becomes null.
  out += payload.empty() ? "null" : payload;
  out += "}\n";
  return out;
}

errors::Result<Event> DecodeEvent(std::string_view message) {
  json::stream_parser parser;
  json::error_code ec;
  // Parsing stops at the end of the first value, so {"eventType":"c"}{"eventType":"d"} yields c;
  // finish turns a text cut short into an error.
  parser.write_some(message.data(), message.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return errors::New(ec.message());
  json::value v = parser.release();
  Event event;
  if (v.is_null()) return event;
  if (!v.is_object()) return errors::New("json: an event must be an object");
  const auto& o = v.get_object();
  if (auto err = ReadText(o, "socketID", event.SocketID)) return err;
  if (auto err = ReadText(o, "eventType", event.EventType)) return err;
  // An absent payload stays empty, while an explicit null becomes the text null.
  if (const auto* p = Member(o, "payload")) event.Payload = json::serialize(*p);
  return event;
}

Payload Payload::Raw(const std::string& json) {
  Payload p;
  p.encode_ = [text = shared::text::EscapeHtmlInJson(json)]() -> errors::Result<std::string> { return text; };
  return p;
}

errors::Result<std::string> Payload::Encode() const {
  if (error_) return errors::New("websocket: an error payload has no JSON form");
  if (!encode_) return std::string("null");
  return encode_();
}

}  // namespace kova::transport::websocket
