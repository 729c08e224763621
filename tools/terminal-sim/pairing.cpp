/*
 * Answers the server's pairing steps from the terminal's side, with one crypto client made from
 * the serial number and the KDF secret. Prove and PhaseOne show that the terminal holds the same
 * key, CheckPhaseTwo asks the same of the server, and Activate opens what the server sealed. No
 * step keeps state: the caller has to store the random value from PhaseOne and hand it back to
 * CheckPhaseTwo. The first failure ends a step and is returned as its error.
 */
#include "tools/terminal-sim/pairing.h"

#include <utility>

#include "pkg/security/crypto/crypto.h"
#include "security/primitives.h"

namespace kova::tools::terminalsim {

errors::Result<Pairing> Pairing::New(std::string serialNumber, std::string kdfSecret) {
  auto client = security::Crypto::New(std::move(serialNumber), std::move(kdfSecret));
  if (!client) return client.err();
  return Pairing(std::move(*client));
}

// The HMAC is taken over the decoded bytes, not over the Base64 text.
errors::Result<std::string> Pairing::Prove(std::string_view challenge) const {
  auto bytes = security::Base64Decode(challenge);
  if (!bytes) return bytes.err();
  auto hmac = client_.EncryptData(*bytes);
  if (!hmac) return hmac.err();
  return security::Base64Encode(*hmac);
}

errors::Result<PhaseOneAnswer> Pairing::PhaseOne(std::string_view challenge) const {
  auto proof = Prove(challenge);
  if (!proof) return proof.err();
  auto random = security::RandomBytes(security::crypto::kChallengeLength);
  if (!random) return random.err();
  return PhaseOneAnswer{std::move(*proof), security::Base64Encode(*random)};
}

errors::error Pairing::CheckPhaseTwo(std::string_view random, std::string_view hmac) const {
  auto value = security::Base64Decode(random);
  if (!value) return value.err();
  auto given = security::Base64Decode(hmac);
  if (!given) return given.err();
  auto expected = client_.EncryptData(*value);
  if (!expected) return expected.err();
  // Compared in constant time, so the timing does not tell how many leading bytes were right.
  if (!security::ConstantTimeEqual(*expected, *given))
    return errors::New("server HMAC of the random value is not equal");
  return nullptr;
}

errors::Result<Activated> Pairing::Activate(security::BytesView sealedCACert, security::BytesView siteKey,
                                            security::BytesView sealedAPIKey) const {
  auto cert = client_.Decrypt(sealedCACert);
  if (!cert) return cert.err();
  auto site = client_.Decrypt(siteKey);
  if (!site) return site.err();
  auto api = client_.Decrypt(sealedAPIKey);
  if (!api) return api.err();
  auto derived = client_.PlainAPIKey(*site);
  if (!derived) return derived.err();
  // Each blob may open correctly and still belong to a different activation; deriving the API key
  // from the site key catches such a mix.
  if (!security::ConstantTimeEqual(*derived, *api)) return errors::New("API key does not match the site key");
  return Activated{std::move(*cert), security::Base64Encode(*api)};
}

}  // namespace kova::tools::terminalsim
