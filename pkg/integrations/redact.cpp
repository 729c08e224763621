#include <boost/json.hpp>

#include <array>
#include <cctype>
#include <fmt/format.h>

#include "pkg/integrations/quarvel.h"

namespace kova::integrations {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 8> kSecretParts{"password", "passphrase", "token", "template",
                                                       "image",    "img",        "iriscode", "facecode"};

bool Secret(std::string_view key) {
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto part : kSecretParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

void Mask(json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& member : *o) {
      if (Secret(member.key()) && !member.value().is_null()) {
        member.value() = "[REDACTED]";
      } else {
        Mask(member.value());
      }
    }
  } else if (auto* a = v.if_array()) {
    for (auto& item : *a) Mask(item);
  }
}

}  // namespace

std::string RedactedBody(std::string_view body) {
  std::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return fmt::format("({} bytes, not JSON)", body.size());
  Mask(v);
  return json::serialize(v);
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace kova::integrations
