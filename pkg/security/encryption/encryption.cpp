/*
 * Seals and opens texts with a key made from two inputs: the checksum key held by the instance and
 * the key text of the call. Encrypt and Decrypt both get it from SealingKey, which cuts it from
 * the result of Checksum. A change to Checksum, its alphabet or either input therefore leaves
 * values sealed earlier unreadable.
 */
#include "pkg/security/encryption/encryption.h"

#include <utility>

#include "security/codec.h"
#include "security/primitives.h"

namespace kova::security::encryption {
namespace {

constexpr std::size_t kSealingKeyLength = 16;

class encrypter final : public Encrypter {
 public:
  explicit encrypter(std::string key) : key_(std::move(key)) {}

  errors::Result<std::string> Checksum(std::string_view text) const override {
    auto mac = security::Hmac("SHA1", security::ToBytes(key_), security::ToBytes(text));
    if (!mac) return mac.err();
    return security::Base64URLEncode(*mac);
  }

  errors::Result<std::string> Encrypt(std::string_view text, std::string_view key) const override {
    auto sealing = SealingKey(key);
    if (!sealing) return sealing.err();
    auto sealed = security::Seal(*sealing, security::ToBytes(text));
    if (!sealed) return sealed.err();
    return security::HexEncode(*sealed);
  }

  errors::Result<std::string> Decrypt(std::string_view sealed, std::string_view key) const override {
    auto sealing = SealingKey(key);
    if (!sealing) return sealing.err();
    auto data = security::HexDecode(sealed);
    if (!data) return data.err();
    auto plain = security::Open(*sealing, *data);
    if (!plain) return plain.err();
    return security::ToString(*plain);
  }

 private:
  errors::Result<security::Bytes> SealingKey(std::string_view key) const {
    auto sum = Checksum(key);
    if (!sum) return sum.err();
    // The characters themselves serve as key bytes and are not decoded. A 20-byte SHA-1 MAC gives
    // 27 characters, so 16 are always there.
    return security::ToBytes(std::string_view(*sum).substr(0, kSealingKeyLength));
  }

  std::string key_;
};

}  // namespace

EncrypterPtr New(std::string checksumKey) { return std::make_shared<encrypter>(std::move(checksumKey)); }

}  // namespace kova::security::encryption
