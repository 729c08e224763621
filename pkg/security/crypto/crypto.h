#pragma once
// The server's side of pairing with a terminal: a fresh challenge, the check of the terminal's
// proof, and the key material sent in the final activation.
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "security/codec.h"

namespace kova::security::crypto {

using security::Bytes;
using security::BytesView;

inline constexpr std::size_t kChallengeLength = 32;
inline constexpr std::string_view kAuthenticated = "Authenticated";
inline constexpr std::string_view kAuthenticationFailed = "Authentication Failed";
inline constexpr std::string_view kHMACsNotEqual = "activation failed on phase 1: HMACs are not equal";

// What the final activation carries, and the server's proof of the terminal's random value.
struct ActivationKeys {
  Bytes hmac;          // HMAC-SHA-256 of the terminal's random value (phase two)
  Bytes sealedCACert;  // the CA certificate sealed under the terminal's key
  Bytes siteKey;       // the sealed key of the site passphrase (60 bytes)
  Bytes apiKey;        // the sealed API key (60 bytes)
};

class Crypto;
using CryptoPtr = std::shared_ptr<const Crypto>;

class Crypto {
 public:
  virtual ~Crypto() = default;

  // The challenge's 32 bytes.
  virtual Bytes BytesID() const = 0;
  // Opens bytes sealed under the terminal's key.
  virtual errors::Result<Bytes> Decrypt(BytesView sealed) const = 0;
  // The HMAC of the terminal's random value (Base64), the sealed CA certificate, the site key of
  // the passphrase and the sealed API key.
  virtual errors::Result<ActivationKeys> Encrypt(BytesView caCert, std::string_view random,
                                                 std::string_view passphrase) const = 0;
  // A new instance for one terminal, with its key and a fresh challenge; this one is unchanged.
  virtual errors::Result<CryptoPtr> Init(std::string_view serialNumber) const = 0;
  // "Authenticated" when the bytes are the terminal's proof of the challenge.
  virtual std::string Status(BytesView hmac) const = 0;
  // The challenge as standard Base64 (44 characters).
  virtual std::string StringID() const = 0;
  // Checks the terminal's proof of the challenge given as Base64.
  virtual errors::error Validate(std::string_view hmac) const = 0;
};

// The empty instance; every terminal key is derived with `kdfSecret` (the TerminalKDFSecret setting).
CryptoPtr New(std::string kdfSecret);

}  // namespace kova::security::crypto
