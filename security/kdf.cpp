/*
 * Stretches a text and a secret into a fixed-length key with PBKDF2. getDerivedKey prepares the
 * terminated salt and the output buffer, and kdf does the derivation.
 */
#include "security/kdf.h"

#include <cstring>
#include <string>

#include <openssl/evp.h>

namespace kova::security {

int kdf(const char* salt, unsigned char* out, std::string_view secret) {
  // The caller must provide DERIVED_KEY_LENGTH writable bytes at out; only null is checked.
  if (salt == nullptr || out == nullptr) return 0;
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(salt),
                           static_cast<int>(std::strlen(salt)), kKDFIterations, EVP_sha256(),
                           static_cast<int>(DERIVED_KEY_LENGTH), out) == 1
             ? 1
             : 0;
}

errors::Result<Bytes> getDerivedKey(std::string_view text, std::string_view secret) {
  // A string_view need not end in a zero byte, which strlen in kdf relies on.
  std::string salt(text);
  Bytes key(DERIVED_KEY_LENGTH);
  if (kdf(salt.c_str(), key.data(), secret) != 1) return errors::New("Error in key derivation function");
  return key;
}

}  // namespace kova::security
