#pragma once
// Record identifiers: 20-character, time-ordered texts in lower-case base32hex.
#include <string>
#include <string_view>

namespace kova::shared::guid {

// A new identifier: seconds since 1970, machine, process and a per-process counter.
std::string New();
// True for exactly 20 characters from "0123456789abcdefghijklmnopqrstuv".
bool IsValid(std::string_view id);

}  // namespace kova::shared::guid
