/*
 * Pins the stored formats with known answers, then checks round trips and refusals. The known
 * answers matter because a change made alike to Encrypt and Decrypt would still pass a round trip
 * while making stored values unreadable.
 */
#include <string>

#include <gtest/gtest.h>

#include "pkg/security/encryption/encryption.h"

namespace kova::security::encryption {
namespace {

const std::string kKey = "Pz4mQr9TxLb2Vn6HsWc3";

// Known answers from `openssl dgst -sha1 -hmac KEY -binary | base64`, in the URL alphabet.
TEST(Checksum, KnownAnswers) {
  struct Case {
    std::string key, text, sum;
  } cases[] = {
      {kKey, "site passphrase", "jwitoX66_cYGYJ0o-FtrBo--MRc"},
      {kKey, "", "we2hSwREbYJYWE-zCQXOCXml-2s"},
      {kKey, "kova-replica-Secret1", "0kTZb5dofTk6IIGFTc2rtl8FS_N"},
      {"OtherKey0123456789ab", "x", "Q8Ig5MAys5UAfwvvvU8gf-HmjUU"},
  };
  for (const auto& c : cases) {
    auto sum = New(c.key)->Checksum(c.text).value();
    EXPECT_EQ(sum, c.sum);
    // The URL alphabet has '-' and '_' in place of '+' and '/', and the fill character '=' is left
    // off.
    EXPECT_EQ(sum.find_first_of("=+/"), std::string::npos);
  }
}

// Sealed once with a fixed nonce by an independent AES-GCM implementation, under the first 16
// characters of the checksum of "site passphrase".
TEST(Decrypt, KnownAnswer) {
  auto plain = New(kKey)->Decrypt(
      "00016c385912157e61f79f28d4844b2aa246c5305adcdc99fd4058c974c199fb4fc7b4ea9b77fbe587c9a4c9", "site passphrase");
  ASSERT_TRUE(plain.ok()) << errors::Text(plain.err());
  EXPECT_EQ(*plain, "replica-password");
}

TEST(Encrypt, RoundTripsWithFreshNonces) {
  auto enc = New(kKey);
  // The lengths cover no data, a single byte, exactly one 16-byte AES block and a text of many
  // blocks.
  const std::string texts[] = {"", "r", "replica-password", std::string(300, 'x')};
  for (const auto& text : texts) {
    auto a = enc->Encrypt(text, "site passphrase").value();
    auto b = enc->Encrypt(text, "site passphrase").value();
    EXPECT_NE(a, b);
    // Twelve bytes of nonce and 16 of tag surround the text, and each byte takes two digits: "r"
    // gives 2 * (12 + 1 + 16) = 58.
    EXPECT_EQ(a.size(), 2 * (12 + text.size() + 16));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(enc->Decrypt(a, "site passphrase").value(), text);
    EXPECT_EQ(enc->Decrypt(b, "site passphrase").value(), text);
  }
}

TEST(Decrypt, Failures) {
  auto enc = New(kKey);
  auto sealed = enc->Encrypt("replica-password", "site passphrase").value();
  std::string digit_changed = sealed;
  // Digit 30 belongs to byte 15, past the 12-byte nonce and so in the ciphertext. Choosing between
  // '0' and '1' makes sure the digit really changes.
  digit_changed[30] = digit_changed[30] == '0' ? '1' : '0';
  // The sealed value has 2 * (12 + 16 + 16) = 88 digits, so dropping one leaves an odd 87. Twenty
  // digits are 10 bytes, less than a nonce, and 24 are the nonce without a tag.
  struct Case {
    const char* name;
    std::string sealed, key;
  } cases[] = {
      {"other key text", sealed, "other passphrase"},
      {"digit changed", digit_changed, "site passphrase"},
      {"not hexadecimal", "zz", "site passphrase"},
      {"odd length", sealed.substr(1), "site passphrase"},
      {"shorter than the nonce", std::string(20, 'a'), "site passphrase"},
      {"nonce only", sealed.substr(0, 24), "site passphrase"},
      {"empty", "", "site passphrase"},
  };
  for (const auto& c : cases) EXPECT_FALSE(enc->Decrypt(c.sealed, c.key).ok()) << c.name;
  EXPECT_FALSE(New("Another20CharKey0000")->Decrypt(sealed, "site passphrase").ok()) << "other checksum key";
}

}  // namespace
}  // namespace kova::security::encryption
