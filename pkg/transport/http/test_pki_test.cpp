/*
 * Makes throwaway X.509 certificates with OpenSSL: a self-signed root, then server or client
 * certificates signed by it. Both kinds go through Make, which fills in the fields, adds the
 * extensions, signs, and returns certificate and key as PEM text. The root is kept only as that
 * text, so issuing parses it back into OpenSSL objects first. OpenSSL objects are held by smart
 * pointers, and a failed check throws.
 */
#include "pkg/transport/http/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace kova::transport::http::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// BIO_free_all releases a whole chain of BIOs; here each chain has a single memory BIO.
struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string Drain(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into memory the BIO still owns, so the text is copied out before the
  // caller's BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return Drain(bio.get());
}

std::string CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
  return Drain(bio.get());
}

Cert ReadCert(const std::string& pem) {
  // The BIO reads directly from pem without copying it, so the string has to outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates a value refers to. The value "hash" is computed
  // from the subject's public key, so that key must be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, at the end because of -1, so the local extension is still ours to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (itself when no issuer is given).
Issued Make(const std::string& name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
            const std::vector<std::pair<int, std::string>>& exts) {
  // Shared by all calls, so that two certificates of one issuer do not carry the same serial
  // number. The increment comes first, so the first certificate gets 2.
  static long serial = 1;
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets are in seconds from now. Starting an hour back tolerates small clock differences; the
  // end is one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  for (const auto& [nid, value] : exts) AddExt(cert.get(), issuer ? issuer : cert.get(), nid, value);
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return {CertPEM(cert.get()), KeyPEM(key)};
}

}  // namespace

TestCA::TestCA(const std::string& name) {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key");
  // The same key is both subject and signer and no issuer is given, which makes the root
  // self-signed.
  root_ = Make(name, key.get(), nullptr, key.get(),
               {{NID_basic_constraints, "critical,CA:TRUE"},
                {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}});
}

Issued TestCA::Issue(const std::string& name, const std::vector<std::string>& ips, bool server) const {
  Key key(EVP_EC_gen("P-256"));
  Cert ca = ReadCert(root_.cert_pem);
  Key ca_key = ReadKey(root_.key_pem);
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, server ? "serverAuth" : "clientAuth"},
  };
  std::string sans;
  for (const auto& ip : ips) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  if (!sans.empty()) exts.emplace_back(NID_subject_alt_name, sans);
  return Make(name, key.get(), ca.get(), ca_key.get(), exts);
}

}  // namespace kova::transport::http::testing
