#pragma once
// Stored secrets: the database password derived from the site passphrase, and values sealed with
// the passphrase before they are stored.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::security::encryption {

class Encrypter {
 public:
  virtual ~Encrypter() = default;

  // HMAC-SHA-1 of the text under the checksum key, URL-safe Base64 without fill (27 characters).
  virtual errors::Result<std::string> Checksum(std::string_view text) const = 0;
  // Reverses Encrypt with the same key text.
  virtual errors::Result<std::string> Decrypt(std::string_view sealed, std::string_view key) const = 0;
  // AES-128-GCM under the first 16 characters of the key text's checksum, as lower-case
  // hexadecimal of nonce, ciphertext and tag.
  virtual errors::Result<std::string> Encrypt(std::string_view text, std::string_view key) const = 0;
};

using EncrypterPtr = std::shared_ptr<const Encrypter>;

// `checksumKey` is the StoredSecretKey setting.
EncrypterPtr New(std::string checksumKey);

}  // namespace kova::security::encryption
