/*
 * Exercises the empty instance and those made by Init, using a fixed serial number and the default
 * secret. The tests call value() on results they need, and check ok() where a refusal is expected.
 */
#include <string>

#include <gtest/gtest.h>

#include "pkg/security/crypto/crypto.h"
#include "security/kdf.h"

namespace kova::security::crypto {
namespace {

const std::string kSerial = "QV-2041-000173";
const std::string kSecret(security::kDefaultKDFSecret);
const std::string kCACert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

CryptoPtr Server() { return New(kSecret)->Init(kSerial).value(); }

TEST(Init, GivesFreshChallengesUnderOneKey) {
  auto empty = New(kSecret);
  auto a = empty->Init(kSerial).value();
  auto b = empty->Init(kSerial).value();
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters.
  EXPECT_EQ(a->StringID().size(), 44u);
  EXPECT_EQ(a->BytesID().size(), kChallengeLength);
  EXPECT_EQ(a->StringID(), security::Base64Encode(a->BytesID()));
  EXPECT_NE(a->StringID(), b->StringID());
  // Sealing with one instance and opening with the other shows that the key does not depend on the
  // challenge, which differs between them.
  auto sealed = a->Encrypt(security::ToBytes(kCACert), "AAAA", "p").value().sealedCACert;
  EXPECT_EQ(security::ToString(b->Decrypt(sealed).value()), kCACert) << "same terminal key";
  EXPECT_TRUE(empty->StringID().empty()) << "Init leaves the empty instance unchanged";
}

TEST(EmptyInstance, RefusesEverything) {
  auto empty = New(kSecret);
  EXPECT_TRUE(empty->BytesID().empty());
  EXPECT_EQ(empty->Status(Bytes{}), kAuthenticationFailed);
  EXPECT_NE(empty->Validate(""), nullptr);
  EXPECT_FALSE(empty->Encrypt(Bytes{}, "AAAA", "p").ok());
  EXPECT_FALSE(empty->Decrypt(Bytes(40, 0)).ok());
}

TEST(Encrypt, RejectsRandomValueThatIsNotBase64) {
  // The space and '!' lie outside the Base64 alphabet, so Encrypt stops at decoding the random
  // value.
  EXPECT_FALSE(Server()->Encrypt(security::ToBytes(kCACert), "no base64!", "site passphrase").ok());
}

}  // namespace
}  // namespace kova::security::crypto
