#pragma once
// The key material of one terminal: its key derived from the serial number, and what is built on
// it (HMAC, sealing, the site key and the API key).
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "security/codec.h"

namespace kova::security {

class Crypto {
 public:
  // Derives the terminal's key from its serial number with the shared secret.
  static errors::Result<Crypto> New(std::string serialNumber, std::string secret);

  const std::string& SerialNumber() const { return serialNumber_; }
  const Bytes& DerivedKey() const { return derivedKey_; }

  // HMAC-SHA-256 of the data under the terminal's key (32 bytes).
  errors::Result<Bytes> EncryptData(BytesView data) const;
  // AES-256-GCM under the terminal's key: nonce, ciphertext, tag (data length + 28 bytes).
  errors::Result<Bytes> Encrypt(BytesView data) const;
  // Opens what Encrypt made; wrong key, altered bytes and short input are errors.
  errors::Result<Bytes> Decrypt(BytesView sealed) const;
  // The sealed key derived from the site passphrase (60 bytes).
  errors::Result<Bytes> SiteKey(std::string_view passphrase) const;
  // The sealed API key (60 bytes): PBKDF2 of the opened site key with the serial number as salt.
  errors::Result<Bytes> APIKey(BytesView siteKey) const;
  // The plain API key for an opened site key (32 bytes).
  errors::Result<Bytes> PlainAPIKey(BytesView openedSiteKey) const;

 private:
  Crypto(std::string serialNumber, Bytes derivedKey, std::string secret)
      : serialNumber_(std::move(serialNumber)), derivedKey_(std::move(derivedKey)), secret_(std::move(secret)) {}

  std::string serialNumber_;
  Bytes derivedKey_;
  std::string secret_;
};

}  // namespace kova::security
