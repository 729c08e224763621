#pragma once
// Derivation of the keys that the server shares with a terminal.
#include <cstddef>
#include <string_view>

#include "pkg/errors/errors.h"
#include "security/codec.h"

namespace kova::security {

// The default of the TerminalKDFSecret setting; terminals hold the same value.
inline constexpr std::string_view kDefaultKDFSecret =
    "862087bdab46b26463a9a036ba6673db3cd7aa8f2c452bc8746c46132ad1707f";

inline constexpr std::size_t DERIVED_KEY_LENGTH = 32;
inline constexpr int kKDFIterations = 4096;

// PBKDF2-HMAC-SHA-256 with the secret as password and the zero-terminated salt, 4096 iterations,
// DERIVED_KEY_LENGTH bytes written to `out`. Returns 1 on success, 0 on failure.
int kdf(const char* salt, unsigned char* out, std::string_view secret);

// `kdf` of the text (up to its first zero byte); "Error in key derivation function" on failure.
errors::Result<Bytes> getDerivedKey(std::string_view text, std::string_view secret);

}  // namespace kova::security
