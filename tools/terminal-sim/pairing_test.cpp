/*
 * Runs the terminal's side of pairing against the server's own crypto code, so that a change on
 * either side that breaks their agreement shows up. One fixed vector pins the HMAC independently
 * of both. The other tests follow the order of a real pairing: proof, phase one, then the sealed
 * keys of the final activation. Each also feeds in values that are well formed but wrong, to show
 * which check refuses them.
 */
#include "tools/terminal-sim/pairing.h"

#include <string>

#include <gtest/gtest.h>

#include "pkg/security/crypto/crypto.h"
#include "security/kdf.h"

// The simulated terminal's side of pairing against the server's.
namespace kova::tools::terminalsim {
namespace {

using namespace security::crypto;
using security::Bytes;

const std::string kSerial = "QV-2041-000173";
const std::string kSecret(security::kDefaultKDFSecret);
const std::string kCACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Each call makes a new server object with a challenge of its own; a test that needs one challenge
// throughout must keep the object.
CryptoPtr Server() { return New(kSecret)->Init(kSerial).value(); }
Pairing Device(const std::string& secret = kSecret) { return Pairing::New(kSerial, secret).value(); }
Bytes B64(std::string_view text) { return security::Base64Decode(text).value(); }

// The HMAC of the bytes 0..31 under the terminal key, from `openssl dgst -sha256 -mac HMAC`.
TEST(Pairing, ProofKnownAnswer) {
  Bytes counting;
  for (int i = 0; i < 32; ++i) counting.push_back(static_cast<std::uint8_t>(i));
  auto proof = Device().Prove(security::Base64Encode(counting)).value();
  EXPECT_EQ(security::HexEncode(B64(proof)), "b41fe0963a230e0e142200896c87a1c78af99ac8507a9441b04c8c840971dc37");
  // Text that does not decode must come back as an error, not as the HMAC of something else.
  EXPECT_FALSE(Device().Prove("not base64").ok());
}

TEST(PairingAuthentication, StatusOfAnswers) {
  auto server = Server();
  auto proof = B64(Device().Prove(server->StringID()).value());
  auto other = B64(Device(std::string(64, '0')).Prove(server->StringID()).value());
  // The stale answer is made with the right secret but for the challenge of another server object,
  // so only the challenge can make it fail.
  struct Case {
    const char* name;
    Bytes answer;
    std::string_view status;
  } cases[] = {
      {"right proof", proof, kAuthenticated},
      {"empty", Bytes{}, kAuthenticationFailed},
      {"truncated", Bytes(proof.begin(), proof.end() - 1), kAuthenticationFailed},
      {"other secret", other, kAuthenticationFailed},
      {"stale challenge", B64(Device().Prove(Server()->StringID()).value()), kAuthenticationFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(server->Status(c.answer), c.status) << c.name;
}

TEST(PairingPhaseOne, Validate) {
  auto server = Server();
  auto answer = Device().PhaseOne(server->StringID()).value();
  EXPECT_EQ(server->Validate(answer.proof), nullptr);
  EXPECT_EQ(B64(answer.random).size(), 32u);
  // The challenge is the same in both calls, so the difference shows that the random value is
  // drawn anew each time.
  EXPECT_NE(answer.random, Device().PhaseOne(server->StringID()).value().random);

  // Swapping one letter for another keeps the text valid Base64, so decoding succeeds and it is
  // the comparison that must fail.
  std::string changed = answer.proof;
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(errors::Text(server->Validate(changed)), kHMACsNotEqual);
  EXPECT_EQ(errors::Text(server->Validate("")), kHMACsNotEqual);
  // Text that cannot be decoded has to give an error different from that of a wrong HMAC.
  auto bad = server->Validate("%%%%");
  ASSERT_NE(bad, nullptr);
  EXPECT_NE(errors::Text(bad), kHMACsNotEqual);
}

TEST(PairingActivation, BothSidesAgree) {
  auto server = Server();
  auto terminal = Device();
  auto answer = terminal.PhaseOne(server->StringID()).value();
  ASSERT_EQ(server->Validate(answer.proof), nullptr);

  auto keys = server->Encrypt(security::ToBytes(kCACert), answer.random, "site passphrase").value();
  EXPECT_EQ(keys.hmac.size(), 32u);
  // Sealing adds 28 bytes to the content, so the 60 bytes of each sealed key below are a 32-byte
  // key plus 28.
  EXPECT_EQ(keys.sealedCACert.size(), kCACert.size() + 28);
  EXPECT_EQ(keys.siteKey.size(), 60u);
  EXPECT_EQ(keys.apiKey.size(), 60u);
  EXPECT_EQ(terminal.CheckPhaseTwo(answer.random, security::Base64Encode(keys.hmac)), nullptr);

  auto activated = terminal.Activate(keys.sealedCACert, keys.siteKey, keys.apiKey).value();
  EXPECT_EQ(security::ToString(activated.caCert), kCACert);
  // The server opens its own sealed key here, which gives a value to compare that does not come
  // from the terminal's code.
  auto stored = security::Base64Encode(server->Decrypt(keys.apiKey).value());
  // 32 bytes make 44 Base64 characters: eleven groups of four, the last one padded.
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(activated.apiKey, stored);
}

TEST(PairingActivation, MismatchesAreCaught) {
  auto server = Server();
  auto terminal = Device();
  auto random = terminal.PhaseOne(server->StringID()).value().random;
  auto keys = server->Encrypt(security::ToBytes(kCACert), random, "site passphrase").value();
  // Sealed by the same server for the same random value; only the passphrase differs, so the
  // terminal can open these too.
  auto others = server->Encrypt(security::ToBytes(kCACert), random, "another passphrase").value();

  // The sealed certificate stands in for an HMAC: it decodes, but holds the wrong bytes.
  EXPECT_NE(terminal.CheckPhaseTwo(random, security::Base64Encode(others.sealedCACert)), nullptr);
  // Here the HMAC is genuine but belongs to another random value.
  EXPECT_NE(
      terminal.CheckPhaseTwo(Device().PhaseOne(server->StringID()).value().random, security::Base64Encode(keys.hmac)),
      nullptr);
  EXPECT_NE(terminal.CheckPhaseTwo(random, "***"), nullptr);
  // Both keys open, so this reaches the check that the API key derives from the site key.
  EXPECT_FALSE(terminal.Activate(keys.sealedCACert, others.siteKey, keys.apiKey).ok());
  EXPECT_FALSE(Device(std::string(64, '0')).Activate(keys.sealedCACert, keys.siteKey, keys.apiKey).ok());
  auto tampered = keys.sealedCACert;
  // One flipped bit is enough. Activate does not look at the certificate's content, so the refusal
  // has to come from opening it.
  tampered[20] ^= 1;
  EXPECT_FALSE(terminal.Activate(tampered, keys.siteKey, keys.apiKey).ok());
}

}  // namespace
}  // namespace kova::tools::terminalsim
