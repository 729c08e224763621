#pragma once
// ASCII text helpers for header fields, keys and names.
#include <string>
#include <string_view>

namespace kova::shared::text {

// The text with ASCII capitals made small.
std::string Lower(std::string_view s);
// Equal without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing blanks and tabs.
std::string_view Trim(std::string_view s);
// JSON text with "<", ">", "&", U+2028 and U+2029 written as escapes, so that it is safe inside
// HTML and JavaScript; in valid JSON they occur only inside strings.
std::string EscapeHtmlInJson(std::string_view json);

}  // namespace kova::shared::text
