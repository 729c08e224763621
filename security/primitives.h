#pragma once
// The cryptographic building blocks, all over OpenSSL libcrypto.
#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "security/codec.h"

namespace kova::security {

inline constexpr std::size_t kNonceLength = 12;
inline constexpr std::size_t kTagLength = 16;

// Bytes from the cryptographic random source; an error when the source fails.
errors::Result<Bytes> RandomBytes(std::size_t count);

// PBKDF2 with HMAC-SHA-256 as its pseudo-random function.
errors::Result<Bytes> Pbkdf2Sha256(BytesView password, BytesView salt, int iterations, std::size_t length);

// The SHA-256 digest of `data`.
errors::Result<Bytes> Sha256(BytesView data);

// HMAC with the named digest ("SHA256", "SHA1").
errors::Result<Bytes> Hmac(std::string_view digest, BytesView key, BytesView data);

// AES-GCM under a 16- or 32-byte key (AES-128 or AES-256), no additional data.
// Sealed form: 12-byte nonce, ciphertext, 16-byte tag. The nonce is always fresh.
errors::Result<Bytes> Seal(BytesView key, BytesView plain);
// Opens the sealed form; a wrong key, altered bytes or a short input is an error.
errors::Result<Bytes> Open(BytesView key, BytesView sealed);

// Equal length and equal bytes, compared in constant time.
bool ConstantTimeEqual(BytesView a, BytesView b);

// The text of the oldest failure in libcrypto's queue of this thread, which is then emptied.
std::string OpenSSLError(std::string_view step);

}  // namespace kova::security
