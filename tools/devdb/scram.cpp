/*
 * Holds the server side of SCRAM login and derives the keys it needs. MakeCredentials turns a
 * password into one key set for each hash, and a ScramConversation later checks a client against
 * such a set without seeing the password. Start must succeed before Continue: it picks the hash,
 * looks up the keys and stores the exact text of both first messages, because Continue computes
 * its signature over that text. Each refusal goes through Fail, which leaves the function by
 * throwing.
 */
#include "tools/devdb/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "tools/devdb/errors.h"

namespace kova::tools::devdb {

namespace {

constexpr int kSha1Iterations = 10000;
constexpr int kSha256Iterations = 15000;

const EVP_MD* Digest(bool sha256) { return sha256 ? EVP_sha256() : EVP_sha1(); }

std::string Hash(bool sha256, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, Digest(sha256), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(bool sha256, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(Digest(sha256), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Returns raw bytes that can include zeros and commas, so callers encode them before they go into
// a SCRAM message.
std::string Random(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// The password SCRAM-SHA-1 is run with: the hex MD5 of "user:mongo:password".
std::string Sha1Password(const std::string& user, const std::string& password) {
  std::string text = user + ":mongo:" + password;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 becomes "0a", and the 16-byte digest gives 32
  // characters.
  for (unsigned int k = 0; k < len; ++k) hex += fmt::format("{:02x}", md[k]);
  return hex;
}

// Follows the SCRAM key schedule: PBKDF2 stretches the password with a fresh salt, and two HMACs
// with fixed labels split the result into a client and a server key. The salted password itself is
// not kept. Salt lengths of 16 and 28 are four bytes below the digest sizes of 20 and 32.
ScramKeys Derive(bool sha256, const std::string& password, int iterations) {
  ScramKeys keys;
  keys.salt = Random(sha256 ? 28 : 16);
  keys.iterations = iterations;
  std::string salted(static_cast<std::size_t>(EVP_MD_get_size(Digest(sha256))), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(keys.salt.data()), static_cast<int>(keys.salt.size()),
                    iterations, Digest(sha256), static_cast<int>(salted.size()),
                    reinterpret_cast<unsigned char*>(salted.data()));
  // Only the hash of the client key is stored; Continue hashes the key it recovers from the proof
  // and compares the two.
  keys.stored_key = Hash(sha256, Hmac(sha256, salted, "Client Key"));
  keys.server_key = Hmac(sha256, salted, "Server Key");
  return keys;
}

[[noreturn]] void AuthFailed() { Fail(18, "Authentication failed."); }

// The value of attribute `name` ("n", "r", ...) in a comma-separated SCRAM message.
std::optional<std::string> Attribute(const std::string& msg, char name) {
  // Walks the comma-separated parts and takes the first that fits. For "n=bob,r=abc" and 'r', the
  // first part ends at 5, the next starts at 6, and the value is the 3 characters from 8. A bare
  // "r=" gives an empty string, whereas a missing attribute gives nullopt.
  std::size_t pos = 0;
  while (pos <= msg.size()) {
    std::size_t end = msg.find(',', pos);
    if (end == std::string::npos) end = msg.size();
    if (end - pos >= 2 && msg[pos] == name && msg[pos + 1] == '=') return msg.substr(pos + 2, end - pos - 2);
    pos = end + 1;
  }
  return std::nullopt;
}

std::string UnescapeName(std::string name) {
  for (auto [from, to] : {std::pair<const char*, const char*>{"=2C", ","}, {"=3D", "="}}) {
    for (std::size_t p; (p = name.find(from)) != std::string::npos;) name.replace(p, 3, to);
  }
  return name;
}

}  // namespace

Credentials MakeCredentials(const std::string& user, const std::string& password, int iterations) {
  // SHA-1 runs on the MD5 text and SHA-256 on the password as given. Each Derive call draws its
  // own salt. Zero or negative iterations select the default of that hash.
  return Credentials{Derive(false, Sha1Password(user, password), iterations > 0 ? iterations : kSha1Iterations),
                     Derive(true, password, iterations > 0 ? iterations : kSha256Iterations)};
}

std::string Base64Encode(const std::string& raw) {
  // Every 3 bytes, or part of them, become 4 characters, and EVP_EncodeBlock adds a terminating
  // zero. For 16 bytes that is 24 + 1; the call returns 24 and the resize drops the zero.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YQ==" returns 3, so the two '=' are
  // taken off to leave the single byte "a".
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string ScramConversation::Start(const std::string& mechanism, const std::string& client_first,
                                     const Lookup& lookup) {
  if (mechanism != "SCRAM-SHA-1" && mechanism != "SCRAM-SHA-256") {
    Fail(2, "Received authentication for mechanism " + mechanism + " which is not enabled");
  }
  sha256_ = mechanism == "SCRAM-SHA-256";
  // The header before the bare message ends at the second comma. In "n,,n=bob,r=abc" the commas
  // are at 1 and 2, so the bare message starts at 3. A leading 'p' asks for channel binding, which
  // is refused here.
  std::size_t header = client_first.find(',');
  header = header == std::string::npos ? header : client_first.find(',', header + 1);
  if (header == std::string::npos || client_first[0] == 'p') AuthFailed();
  client_first_bare_ = client_first.substr(header + 1);
  auto name = Attribute(client_first_bare_, 'n');
  auto nonce = Attribute(client_first_bare_, 'r');
  if (!name || !nonce || nonce->empty()) AuthFailed();
  user_ = UnescapeName(*name);
  auto creds = lookup(user_);
  // An unknown user still gets a challenge, so that it cannot be told from a wrong password.
  keys_ = creds ? (sha256_ ? creds->sha256 : creds->sha1) : Derive(sha256_, Random(16), 4096);
  // The empty stored key marks the unknown user, and Continue refuses the conversation because of
  // it.
  if (!creds) keys_.stored_key.clear();
  // The 24 random bytes encode to 32 characters without padding or commas, so Attribute can read
  // the joined nonce back from the final message.
  nonce_ = *nonce + Base64Encode(Random(24));
  server_first_ = fmt::format("r={},s={},i={}", nonce_, Base64Encode(keys_.salt), keys_.iterations);
  return server_first_;
}

std::string ScramConversation::Continue(const std::string& client_final) {
  // Refuses a call before a successful Start and a second call after success.
  if (server_first_.empty() || done_) AuthFailed();
  std::size_t proof_at = client_final.rfind(",p=");
  auto nonce = Attribute(client_final, 'r');
  if (proof_at == std::string::npos || !nonce || *nonce != nonce_) AuthFailed();
  auto proof = Base64Decode(client_final.substr(proof_at + 3));
  // Both sides sign the bare first message, the server's reply and the final message up to its
  // proof, joined by commas. A single differing byte changes the signature.
  std::string auth_message = client_first_bare_ + "," + server_first_ + "," + client_final.substr(0, proof_at);
  std::string signature = Hmac(sha256_, keys_.stored_key, auth_message);
  // The length check must come before the XOR loop, which reads as many proof bytes as the
  // signature has.
  if (!proof || proof->size() != signature.size() || keys_.stored_key.empty()) AuthFailed();
  std::string client_key(signature.size(), '\0');
  // The client sent its key XORed with this signature, so a second XOR gives the key back.
  for (std::size_t k = 0; k < signature.size(); ++k) client_key[k] = static_cast<char>((*proof)[k] ^ signature[k]);
  // The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(Hash(sha256_, client_key).data(), keys_.stored_key.data(), keys_.stored_key.size()) != 0) {
    AuthFailed();
  }
  done_ = true;
  // This signature lets the client check that the server holds the matching server key.
  return "v=" + Base64Encode(Hmac(sha256_, keys_.server_key, auth_message));
}

}  // namespace kova::tools::devdb
