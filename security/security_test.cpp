/*
 * Checks key derivation, sealing, the site and API key chain and the text codecs. Fixed expected
 * values pin the results to those of other implementations, while round trips cover sealing, whose
 * output changes with each nonce. Most cases use one terminal built from kSerial and the default
 * secret, and a second serial number stands for a foreign terminal. The rejection tests look only
 * at whether a call fails, not at the error text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/codec.h"
#include "security/crypto.h"
#include "security/kdf.h"
#include "security/primitives.h"

namespace kova::security {
namespace {

const std::string kSerial = "QV-2041-000173";

Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

// Each call derives the key afresh, so two calls with one serial number also show that derivation
// is repeatable.
Crypto Terminal(const std::string& serial = kSerial) {
  return Crypto::New(serial, std::string(kDefaultKDFSecret)).value();
}

// Known answers computed once with `openssl kdf ... PBKDF2`.
TEST(Kdf, KnownAnswers) {
  // The secret is used as text and not decoded from hexadecimal, so this is a password of 64
  // characters.
  const std::string zeros(64, '0');
  struct Case {
    std::string secret, salt, key;
  } cases[] = {
      {std::string(kDefaultKDFSecret), kSerial, "ced8ec00967a133558791f3b09221e6daceba1328b520b2cccbb22d12afc0fe0"},
      {std::string(kDefaultKDFSecret), "", "111c680b4a61ce437847f2a2a4482a68d1d1383fe5a7a90496a88f9d51b8aa84"},
      {std::string(kDefaultKDFSecret), "site passphrase",
       "63e397ae7e2c1d75cf61d0f51b6058a863c0959df29087e389564a22609c7016"},
      {zeros, kSerial, "2615a03f27ce98ac5c0753c2b941a58356033b97579720ae380e0e7e8e4554ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.salt);
    Bytes out(DERIVED_KEY_LENGTH);
    // Both entry points are checked against the same answer: kdf directly, then getDerivedKey,
    // which adds only the salt copy and the buffer.
    ASSERT_EQ(kdf(c.salt.c_str(), out.data(), c.secret), 1);
    EXPECT_EQ(HexEncode(out), c.key);
    EXPECT_EQ(HexEncode(getDerivedKey(c.salt, c.secret).value()), c.key);
  }
}

TEST(Kdf, SaltEndsAtFirstZeroByte) {
  // The explicit length 5 keeps the leading zero byte; without it the literal would end at once
  // and nothing would be appended.
  std::string with_tail = kSerial + std::string("\0tail", 5);
  EXPECT_EQ(getDerivedKey(with_tail, kDefaultKDFSecret).value(), getDerivedKey(kSerial, kDefaultKDFSecret).value());
}

TEST(Crypto, DeviceKeyDependsOnSerialAndSecret) {
  EXPECT_EQ(HexEncode(Terminal().DerivedKey()), "ced8ec00967a133558791f3b09221e6daceba1328b520b2cccbb22d12afc0fe0");
  EXPECT_EQ(Terminal().DerivedKey(), Terminal().DerivedKey());
  // The serial numbers differ in the last digit only, which must already give another key.
  EXPECT_NE(Terminal().DerivedKey(), Terminal("QV-2041-000174").DerivedKey());
  EXPECT_NE(Terminal().DerivedKey(), Crypto::New(kSerial, std::string(64, '0')).value().DerivedKey());
  EXPECT_EQ(Terminal().SerialNumber(), kSerial);
}

// HMAC known answers from `openssl dgst -sha256 -mac HMAC -macopt hexkey:...`.
TEST(Crypto, EncryptDataKnownAnswers) {
  Bytes counting;
  // The bytes 0 to 31 include a zero at the front, so the data must be taken by length and not as
  // a terminated string.
  for (int i = 0; i < 32; ++i) counting.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(HexEncode(Terminal().EncryptData(counting).value()),
            "b41fe0963a230e0e142200896c87a1c78af99ac8507a9441b04c8c840971dc37");
  EXPECT_EQ(HexEncode(Terminal().EncryptData(ToBytes("terminal random")).value()),
            "f2843c89e28acf848af094d201d8c1d2b5a5bedd30bed6d540054bd42b4da8f3");
}

TEST(Crypto, SealAndOpen) {
  auto terminal = Terminal();
  // Empty, a single byte, exactly one AES block of 16, and 1000, which leaves a partial block of 8
  // after 62 whole ones.
  for (std::size_t size : {0u, 1u, 16u, 1000u}) {
    SCOPED_TRACE(size);
    Bytes plain(size, 0x5a);
    auto a = terminal.Encrypt(plain).value();
    auto b = terminal.Encrypt(plain).value();
    // The 28 extra bytes are the 12-byte nonce and the 16-byte tag.
    EXPECT_EQ(a.size(), size + 28);
    EXPECT_NE(a, b) << "nonces must be fresh";
    EXPECT_EQ(terminal.Decrypt(a).value(), plain);
    EXPECT_EQ(terminal.Decrypt(b).value(), plain);
  }
}

TEST(Crypto, OpenRejectsTamperedShortAndForeignData) {
  auto terminal = Terminal();
  auto sealed = terminal.Encrypt(ToBytes("CA certificate")).value();
  // Flips one bit in each of the 14 + 28 = 42 bytes in turn, so nonce, ciphertext and tag are all
  // covered.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(terminal.Decrypt(bad).ok()) << "byte " << i;
  }
  EXPECT_FALSE(Terminal("QV-2041-000174").Decrypt(sealed).ok());
  // 11 bytes do not even hold a nonce, so the length check refuses them.
  EXPECT_FALSE(terminal.Decrypt(Bytes(sealed.begin(), sealed.begin() + 11)).ok());
  // 41 bytes pass the length check; the last 16 are then no longer the tag that was written, and
  // authentication fails.
  EXPECT_FALSE(terminal.Decrypt(Bytes(sealed.begin(), sealed.end() - 1)).ok());
  EXPECT_FALSE(terminal.Decrypt(Bytes{}).ok());
}

// Sealed forms made once with a fixed nonce by an independent AES-GCM implementation, and the
// AES-256 vectors of the GCM definition (zero key, zero nonce).
TEST(Primitives, OpenKnownAnswers) {
  struct Case {
    std::string key, sealed, plain;
  } cases[] = {
      {"ced8ec00967a133558791f3b09221e6daceba1328b520b2cccbb22d12afc0fe0",
       "000102030405060708090a0bbe6036f2a59f6740d8637e398d59e1fed2b2f8d6dd4e0a28352e2c7c17d9",
       HexEncode(ToBytes("hello terminal"))},
      {std::string(64, '0'), std::string(24, '0') + "530f8afbc74536b9a963b4f1c4cb738b", ""},
      {std::string(64, '0'), std::string(24, '0') + "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919",
       std::string(32, '0')},
      {HexEncode(ToBytes("jwitoX66_cYGYJ0o")),
       "000102030405060708090a0bd31c32557fda2043b1512e5788841b542a1a80f5f7d214a5dab8a77523fe1c28",
       HexEncode(ToBytes("replica-password"))},
  };
  // The last key is 16 characters of text and so takes the AES-128 branch; the others are 32 bytes
  // and take AES-256. The second case is 28 bytes long, the shortest input that Open accepts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    auto opened = Open(Hex(c.key), Hex(c.sealed));
    ASSERT_TRUE(opened.ok()) << errors::Text(opened.err());
    EXPECT_EQ(HexEncode(*opened), c.plain);
  }
}

TEST(Primitives, Sha256InPiecesKnownAnswers) {
  // "abc" and the empty text, whatever the pieces.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const auto& pieces : std::vector<std::vector<std::string>>{{"abc"}, {"a", "", "bc"}, {}, {""}}) {
    Sha256Digest digest;
    std::string all;
    for (const auto& piece : pieces) {
      ASSERT_EQ(digest.Update(piece), nullptr);
      all += piece;
    }
    // The expected digest follows the joined text: no pieces and one empty piece both join to the
    // empty text.
    EXPECT_EQ(HexEncode(digest.Sum().value()), all.empty() ? empty : abc) << all;
  }
}

TEST(Primitives, RejectsKeysOfOtherLengths) {
  // 24 is a valid AES key length in general, but GcmFor has no cipher for it.
  for (std::size_t length : {0u, 15u, 24u, 33u}) {
    EXPECT_FALSE(Seal(Bytes(length, 1), ToBytes("x")).ok()) << length;
    // 40 bytes exceed the minimum of 28, so it is the key length that makes Open fail.
    EXPECT_FALSE(Open(Bytes(length, 1), Bytes(40, 0)).ok()) << length;
  }
}

TEST(Crypto, SiteKeyOpensToPassphraseDerivation) {
  auto terminal = Terminal();
  struct Case {
    std::string passphrase, derived;
  } cases[] = {
      {"site passphrase", "63e397ae7e2c1d75cf61d0f51b6058a863c0959df29087e389564a22609c7016"},
      {"", "111c680b4a61ce437847f2a2a4482a68d1d1383fe5a7a90496a88f9d51b8aa84"},
  };
  // The derived values equal those in KnownAnswers for the same salts, since SiteKey uses the
  // passphrase as salt. An empty passphrase is accepted.
  for (const auto& c : cases) {
    auto site = terminal.SiteKey(c.passphrase).value();
    // 12 + 32 + 16 bytes: nonce, sealed key, tag.
    EXPECT_EQ(site.size(), 60u);
    EXPECT_EQ(HexEncode(terminal.Decrypt(site).value()), c.derived);
  }
}

// The API key known answer comes from `openssl kdf` with the raw site key as hexpass.
TEST(Crypto, APIKeyFromSiteKey) {
  auto terminal = Terminal();
  auto site = terminal.SiteKey("site passphrase").value();
  auto first = terminal.APIKey(site).value();
  // Starts from a newly sealed site key, so both seals in the chain have other nonces than in the
  // first run.
  auto second = terminal.APIKey(terminal.SiteKey("site passphrase").value()).value();
  EXPECT_EQ(first.size(), 60u);
  EXPECT_NE(first, second);
  EXPECT_EQ(HexEncode(terminal.Decrypt(first).value()),
            "a677d7cc6775c120f032b8cbe9fb4e2b0b9b6c5158fb82bfa4910cd934500de1");
  // The sealed forms differ, yet the API key inside is the same, because it is derived from the
  // opened site key and not from its sealed bytes.
  EXPECT_EQ(terminal.Decrypt(first).value(), terminal.Decrypt(second).value());
}

TEST(Crypto, APIKeyFailsWhenSiteKeyDoesNotOpen) {
  auto terminal = Terminal();
  auto site = terminal.SiteKey("site passphrase").value();
  auto tampered = site;
  // The last byte belongs to the tag, so the ciphertext itself is intact and only authentication
  // can fail.
  tampered.back() ^= 0x80;
  // This one opens correctly to no bytes at all and is refused by the empty check in PlainAPIKey.
  Bytes sealed_empty = terminal.Encrypt(Bytes{}).value();
  for (const auto& bad :
       {tampered, Terminal("QV-2041-000174").SiteKey("site passphrase").value(), Bytes{}, sealed_empty}) {
    EXPECT_FALSE(terminal.APIKey(bad).ok());
  }
}

TEST(Codec, Base64) {
  struct Case {
    std::string plain, encoded, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(ToBytes(c.plain)), c.encoded);
    EXPECT_EQ(Base64URLEncode(ToBytes(c.plain)), c.url);
    EXPECT_EQ(ToString(Base64Decode(c.encoded).value()), c.plain);
  }
  // "Zg", "Zg=" and the text with the line break fail on length. The others have whole groups and
  // fail on a character: "Zm9v!A==" at position 4, "====" at 0 because only two "=" count as fill.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_-_", "Zm 9", "====", "\nZg=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(Codec, Hex) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
  // Mixed case is read, while encoding gives lower case only.
  EXPECT_EQ(HexDecode("000FA5ff").value(), (Bytes{0x00, 0x0f, 0xa5, 0xff}));
  EXPECT_TRUE(HexDecode("").value().empty());
  // In order: a bad first digit, an odd length found after "ab" was read, a bad second digit, and
  // a space, which is not skipped.
  for (std::string bad : {"zz", "abc", "0g", " 0"}) EXPECT_FALSE(HexDecode(bad).ok()) << bad;
}

}  // namespace
}  // namespace kova::security
