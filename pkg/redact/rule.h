#pragma once
// The one rule by which logs mask secrets in JSON bodies and query strings: request logs,
// terminal logs and audit alike. A member or query key is secret when its name, in any letter
// case, holds one of the fragments below; records mark their own secret fields (`secret()` in
// their field table), and every such field's key must match the rule (a test checks it).
#include <string>
#include <string_view>

namespace kova::redact {

// Passwords, passphrases, tokens, secrets, API and private keys, and biometric data: templates,
// iris and face codes, images.
bool SecretName(std::string_view name);

// The JSON text with the value of every secret member (at any depth) replaced
// by "[REDACTED]"; a text that is not JSON gives "N bytes", an empty one stays empty.
std::string Json(std::string_view body);

// The encoded query (without "?") with the value of every secret key replaced by "[REDACTED]".
std::string Query(std::string_view raw_query);

// A request target ("/path?query") with its query masked as above.
std::string Target(std::string_view target);

}  // namespace kova::redact
