/*
 * Hands bodies to the JSON redactor and escapes query values byte by byte.
 */
#include <cctype>

#include <fmt/format.h>

#include "pkg/integrations/quarvel.h"
#include "pkg/redact/rule.h"

namespace kova::integrations {

std::string RedactedBody(std::string_view body) { return redact::Json(body); }

std::string QueryEscape(std::string_view value) {
  std::string out;
  // Unsigned keeps bytes above 127 valid for isalnum; in the C locale a UTF-8 é becomes %C3%A9,
  // and a plus becomes %2B.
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
