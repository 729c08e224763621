/*
 * Checks that a PEM certificate and a PEM private key belong together and returns them as text.
 * OpenSSL objects exist only for the check; the result holds the certificate blocks cut out of the
 * input and the key text as given.
 */
#include "pkg/transport/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace kova::transport::http {
namespace {

// The free function is a template argument, so the deleter has no state and the smart pointer
// stays as small as a raw one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// The BIO reads text in place, so the text must outlive it.
BioPtr MemoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

}  // namespace

std::string CertificateBlocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  // Each round starts at a BEGIN line and looks for the next END line. A block without an END
  // stops the scan, and the blocks found before it are kept.
  for (auto at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const auto end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    // The END line is included: with a block starting at 10 and its END at 500, the length is 500
    // + 25 - 10 = 515.
    out.append(pem.substr(at, end + kEnd.size() - at));
    out += '\n';
    at = end + kEnd.size();
  }
  return out;
}

errors::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  // Clears errors left on this thread by earlier OpenSSL calls.
  ERR_clear_error();
  X509Ptr cert(PEM_read_bio_X509(MemoryBio(cert_pem).get(), nullptr, nullptr, nullptr));
  if (!cert) return errors::New("tls: failed to find any PEM data in certificate input");
  KeyPtr key(PEM_read_bio_PrivateKey(MemoryBio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!key) return errors::New("tls: failed to find any PEM data in key input");
  // Only the first certificate is compared with the key; those after it are carried along as text.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::New("tls: private key does not match public key");
  }
  return Certificate{CertificateBlocks(cert_pem), std::string(key_pem)};
}

}  // namespace kova::transport::http
