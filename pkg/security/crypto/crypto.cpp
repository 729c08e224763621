/*
 * One class serves two states. New gives an instance that holds only the secret, and Init makes
 * from it a further instance with a client for one serial number and a random challenge. Encrypt
 * and Decrypt return an error until there is a client; Status and Validate both rest on Proven,
 * which then answers no.
 */
#include "pkg/security/crypto/crypto.h"

#include <optional>
#include <utility>

#include "security/crypto.h"
#include "security/primitives.h"

namespace kova::security::crypto {
namespace {

errors::error NoTerminal() { return errors::New("no terminal: Init was not called"); }

class crypto final : public Crypto {
 public:
  explicit crypto(std::string secret) : secret_(std::move(secret)) {}
  // The text is encoded from the member, not the parameter, which has been moved from by then.
  // This needs challenge_ to stay declared before text_.
  crypto(std::string secret, security::Crypto client, Bytes challenge)
      : secret_(std::move(secret)),
        client_(std::move(client)),
        challenge_(std::move(challenge)),
        text_(security::Base64Encode(challenge_)) {}

  Bytes BytesID() const override { return challenge_; }
  std::string StringID() const override { return text_; }

  errors::Result<Bytes> Decrypt(BytesView sealed) const override {
    if (!client_) return NoTerminal();
    return client_->Decrypt(sealed);
  }

  errors::Result<CryptoPtr> Init(std::string_view serialNumber) const override {
    auto client = security::Crypto::New(std::string(serialNumber), secret_);
    if (!client) return client.err();
    auto challenge = security::RandomBytes(kChallengeLength);
    if (!challenge) return challenge.err();
    // The secret is copied along, so an initialised instance can itself serve for another Init.
    return CryptoPtr(std::make_shared<crypto>(secret_, std::move(*client), std::move(*challenge)));
  }

  std::string Status(BytesView hmac) const override {
    return std::string(Proven(hmac) ? kAuthenticated : kAuthenticationFailed);
  }

  // Text that does not decode gives the decoder's error. Without a client, decodable text gives
  // the unequal-HMACs error, not the one of NoTerminal.
  errors::error Validate(std::string_view hmac) const override {
    auto decoded = security::Base64Decode(hmac);
    if (!decoded) return decoded.err();
    return Proven(*decoded) ? nullptr : errors::New(std::string(kHMACsNotEqual));
  }

  // The first failing step ends the call, so the caller gets all four values or none. The HMAC
  // covers the decoded random bytes, not their Base64 text, and APIKey needs the site key made
  // just before it.
  errors::Result<ActivationKeys> Encrypt(BytesView caCert, std::string_view random,
                                         std::string_view passphrase) const override {
    if (!client_) return NoTerminal();
    auto value = security::Base64Decode(random);
    if (!value) return value.err();
    auto hmac = client_->EncryptData(*value);
    if (!hmac) return hmac.err();
    auto cert = client_->Encrypt(caCert);
    if (!cert) return cert.err();
    auto site = client_->SiteKey(passphrase);
    if (!site) return site.err();
    auto api = client_->APIKey(*site);
    if (!api) return api.err();
    return ActivationKeys{std::move(*hmac), std::move(*cert), std::move(*site), std::move(*api)};
  }

 private:
  // Computes the expected proof afresh from the challenge; a failure to compute it counts as not
  // proven. The constant-time comparison keeps the duration from telling how much of a wrong proof
  // matched.
  bool Proven(BytesView hmac) const {
    if (!client_) return false;
    auto expected = client_->EncryptData(challenge_);
    return expected && security::ConstantTimeEqual(*expected, hmac);
  }

  std::string secret_;
  std::optional<security::Crypto> client_;
  Bytes challenge_;
  std::string text_;
};

}  // namespace

CryptoPtr New(std::string kdfSecret) { return std::make_shared<crypto>(std::move(kdfSecret)); }

}  // namespace kova::security::crypto
