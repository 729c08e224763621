/*
 * Wraps libcrypto calls so that they take byte views and return either bytes or an error carrying
 * the library's message. Seal and Open share Gcm for choosing the cipher and loading key and
 * nonce, and must agree on the layout of nonce, ciphertext and tag. The cipher context is owned by
 * a smart pointer, so early returns release it. Failures pass through OpenSSLError, which reads
 * and empties the thread's error queue.
 */
#include "security/primitives.h"

#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kova::security {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The key length alone selects the cipher. Other lengths, 24 included, give null, which Gcm turns
// into an error before the key is read.
const EVP_CIPHER* GcmFor(std::size_t key_length) {
  if (key_length == 16) return EVP_aes_128_gcm();
  if (key_length == 32) return EVP_aes_256_gcm();
  return nullptr;
}

errors::error Fail(std::string_view step) { return errors::New(OpenSSLError(step)); }

// A non-null pointer for OpenSSL calls that reject null even for empty input.
const unsigned char* Data(BytesView v) {
  static const unsigned char kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

// Returns null on success. The steps are ordered: the cipher is chosen first, then the nonce
// length is set, and only then are key and nonce loaded; the -1 keeps the direction chosen in the
// first call.
errors::error Gcm(EVP_CIPHER_CTX* ctx, BytesView key, BytesView nonce, bool seal) {
  const EVP_CIPHER* cipher = GcmFor(key.size());
  if (cipher == nullptr) return errors::New(fmt::format("invalid AES key length {}", key.size()));
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return Fail("cipher set-up");
  }
  return nullptr;
}

}  // namespace

std::string OpenSSLError(std::string_view step) {
  unsigned long code = ERR_get_error();
  // Drops the remaining entries, so that a later failure is not reported with an old message.
  ERR_clear_error();
  if (code == 0) return fmt::format("{} failed", step);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{} failed: {}", step, text);
}

errors::Result<Bytes> RandomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return Fail("random source");
  return out;
}

errors::Result<Bytes> Pbkdf2Sha256(BytesView password, BytesView salt, int iterations, std::size_t length) {
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Data(password)), static_cast<int>(password.size()), Data(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        out.data()) != 1) {
    return Fail("PBKDF2");
  }
  return out;
}

errors::Result<Bytes> Sha256(BytesView data) {
  // Sized for the largest digest, then cut to the length actually written, 32 for SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(Data(data), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) return Fail("SHA-256");
  out.resize(n);
  return out;
}

errors::Result<Bytes> Hmac(std::string_view digest, BytesView key, BytesView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t n = 0;
  std::string name(digest);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, name.c_str(), nullptr, Data(key), key.size(), Data(data), data.size(),
                out.data(), out.size(), &n) == nullptr) {
    return Fail("HMAC");
  }
  out.resize(n);
  return out;
}

errors::Result<Bytes> Seal(BytesView key, BytesView plain) {
  auto nonce = RandomBytes(kNonceLength);
  if (!nonce) return nonce.err();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher context");
  if (auto err = Gcm(ctx.get(), key, *nonce, true)) return err;
  // The nonce may be moved only after Gcm has loaded it. It becomes the front of the output, and
  // resize makes room behind it: 14 plain bytes give 12 + 14 + 16 = 42.
  Bytes out = std::move(*nonce);
  out.resize(kNonceLength + plain.size() + kTagLength);
  int n = 0;
  int tail = 0;
  // The tag can be fetched only after the final step. GCM adds no padding, so the tag starts right
  // after as many bytes as the plain text has.
  if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceLength, &n, Data(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceLength + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out.data() + kNonceLength + plain.size()) != 1) {
    return Fail("sealing");
  }
  return out;
}

errors::Result<Bytes> Open(BytesView key, BytesView sealed) {
  // Also keeps the unsigned subtraction below from wrapping round; exactly 28 bytes is a seal of
  // empty data.
  if (sealed.size() < kNonceLength + kTagLength) return errors::New("sealed data too short");
  auto nonce = sealed.first(kNonceLength);
  auto body = sealed.subspan(kNonceLength, sealed.size() - kNonceLength - kTagLength);
  Bytes tag(sealed.end() - kTagLength, sealed.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("cipher context");
  if (auto err = Gcm(ctx.get(), key, nonce, false)) return err;
  Bytes out(body.size());
  int n = 0;
  int tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, Data(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1) {
    return Fail("opening");
  }
  // The tag is compared here. Until this succeeds the bytes in out are unauthenticated, so they
  // are not returned on failure.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    ERR_clear_error();
    return errors::New("message authentication failed");
  }
  return out;
}

bool ConstantTimeEqual(BytesView a, BytesView b) {
  // The size test comes first because CRYPTO_memcmp reads a.size() bytes from both sides. Only the
  // content comparison takes constant time; differing lengths return at once.
  return a.size() == b.size() && CRYPTO_memcmp(Data(a), Data(b), a.size()) == 0;
}

}  // namespace kova::security
