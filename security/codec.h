#pragma once
// Byte strings and their text forms: standard and URL-safe Base64, lower-case hexadecimal.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::security {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

Bytes ToBytes(std::string_view text);
std::string ToString(BytesView bytes);

// Standard alphabet with "=" fill.
std::string Base64Encode(BytesView bytes);
// Strict standard Base64: whole groups of four, "=" only as the final fill.
errors::Result<Bytes> Base64Decode(std::string_view text);
// URL-safe alphabet ("-", "_") without fill.
std::string Base64URLEncode(BytesView bytes);

std::string HexEncode(BytesView bytes);
// Upper- or lower-case digits; an odd length or a non-digit is an error.
errors::Result<Bytes> HexDecode(std::string_view text);

}  // namespace kova::security
