#pragma once
// The standard rules and the text tests behind them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/validator/value.h"

namespace kova::validator {

// A field rule: true when the value passes with the rule's parameter (empty when none).
using FieldRule = std::function<bool(const Value& value, std::string_view param)>;
using RuleTable = std::map<std::string, FieldRule, std::less<>>;

// required, min, max, len, eq, ne, gt, gte, lt, lte, oneof, email, ipv4, ip, numeric, number,
// hexadecimal, base64, alphanum.
RuleTable StandardRules();

namespace text {
// Characters of a UTF-8 text; each byte of a malformed sequence counts as one.
std::size_t CharCount(std::string_view s);
bool IsEmail(std::string_view s);
// Four dotted decimal parts from 0 to 255, without leading zeros.
bool IsIPv4(std::string_view s);
bool IsIP(std::string_view s);
// Optional sign, digits, optionally a full stop and more digits.
bool IsNumeric(std::string_view s);
bool IsNumber(std::string_view s);
bool IsHexadecimal(std::string_view s);
bool IsBase64(std::string_view s);
bool IsAlphanum(std::string_view s);
// Whole numbers with an optional base prefix (0x, 0o, 0b, or a leading 0 for octal).
std::optional<std::int64_t> ParseInt(std::string_view s);
std::optional<std::uint64_t> ParseUint(std::string_view s);
// A signed decimal integer: optional sign and digits, within 64 bits.
std::optional<std::int64_t> ParseDecimal(std::string_view s);
}  // namespace text

}  // namespace kova::validator
