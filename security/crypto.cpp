/*
 * Derives a terminal's key once in New and uses it for every HMAC, seal and open that follows. The
 * API key is reached in a chain: SiteKey seals a key derived from the passphrase, APIKey opens
 * that seal, derives from its content and seals the result again. Failing primitives are logged by
 * step name and passed on unchanged.
 */
#include "security/crypto.h"

#include <cstdio>

#include <fmt/format.h>

#include "security/kdf.h"
#include "security/primitives.h"

namespace kova::security {
namespace {

// Failures also go to standard error as plain lines; no key material is ever written.
template <class T>
errors::Result<T> Logged(std::string_view step, errors::Result<T> result) {
  if (!result) fmt::print(stderr, "security: {} fail: {}\n", step, errors::Text(result.err()));
  return result;
}

}  // namespace

errors::Result<Crypto> Crypto::New(std::string serialNumber, std::string secret) {
  // Derivation must precede the moves below, since it reads both strings.
  auto key = Logged("derive terminal key", getDerivedKey(serialNumber, secret));
  if (!key) return key.err();
  return Crypto(std::move(serialNumber), std::move(*key), std::move(secret));
}

errors::Result<Bytes> Crypto::EncryptData(BytesView data) const {
  return Logged("hmac", Hmac("SHA256", derivedKey_, data));
}

errors::Result<Bytes> Crypto::Encrypt(BytesView data) const { return Logged("seal", Seal(derivedKey_, data)); }

errors::Result<Bytes> Crypto::Decrypt(BytesView sealed) const { return Logged("open", Open(derivedKey_, sealed)); }

errors::Result<Bytes> Crypto::SiteKey(std::string_view passphrase) const {
  // The serial number plays no part in this derivation; only the sealing ties the result to the
  // terminal.
  auto key = Logged("derive site key", getDerivedKey(passphrase, secret_));
  if (!key) return key.err();
  return Encrypt(*key);
}

errors::Result<Bytes> Crypto::APIKey(BytesView siteKey) const {
  auto opened = Decrypt(siteKey);
  if (!opened) return errors::New(fmt::format("site key does not open: {}", errors::Text(opened.err())));
  auto plain = PlainAPIKey(*opened);
  if (!plain) return plain.err();
  return Encrypt(*plain);
}

errors::Result<Bytes> Crypto::PlainAPIKey(BytesView openedSiteKey) const {
  // A seal of empty data opens without error, so emptiness has to be refused separately.
  if (openedSiteKey.empty()) return errors::New("empty site key");
  return Logged("derive API key",
                Pbkdf2Sha256(openedSiteKey, ToBytes(serialNumber_), kKDFIterations, DERIVED_KEY_LENGTH));
}

}  // namespace kova::security
