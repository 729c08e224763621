/*
 * Creates RSA keys and X.509 certificates with OpenSSL and hands them back as PEM text, either as
 * a self-signed CA or as a certificate issued by a given CA. Both paths make a key, fill in a
 * certificate, set the issuer and extensions, and sign last, because the signature covers all the
 * earlier fields. The variant for this host feeds its non-loopback IPv4 addresses into the second
 * path. OpenSSL objects are held by owning pointers, so an early return on error frees them.
 */
#include "pkg/shared/certificates/certificates.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kova::shared::certificates {
namespace {

// The free function is part of the type, so the deleter has no state and each alias below is tied
// to the right release call.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;

using Bio = Ptr<BIO, BIO_free>;
using Key = Ptr<EVP_PKEY, EVP_PKEY_free>;
using Cert = Ptr<X509, X509_free>;
using Bignum = Ptr<BIGNUM, BN_free>;
using Ext = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using AltNames = Ptr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralName = Ptr<GENERAL_NAME, GENERAL_NAME_free>;
using Encoder = Ptr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using Decoder = Ptr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

// OPENSSL_free is a macro and cannot be a template argument, so a real function stands in for it.
void FreeOpenSSL(void* p) { OPENSSL_free(p); }
using OpenSSLBytes = Ptr<unsigned char, FreeOpenSSL>;
using OpenSSLText = Ptr<char, FreeOpenSSL>;

constexpr int kKeyBits = 2048;
constexpr int kSerialBytes = 16;

// Reports the oldest queued error, usually the root cause, and then empties the thread's queue so
// that a later failure does not pick up a stale entry. With nothing queued the text is just
// "signing failed", for example.
errors::error Fail(std::string_view step) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(fmt::format("{} failed", step));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return errors::New(fmt::format("{} failed: {}", step, text));
}

errors::Result<Key> NewKey() {
  Key key(EVP_RSA_gen(kKeyBits));
  if (!key) return Fail("RSA key generation");
  return key;
}

// A random positive serial number of 128 bits.
errors::error SetSerial(X509* cert) {
  unsigned char raw[kSerialBytes];
  Bignum bn;
  // BN_bin2bn reads the bytes as unsigned, so the number is never negative; the loop only rules
  // out zero.
  do {
    if (RAND_bytes(raw, sizeof raw) != 1) return Fail("serial number");
    bn.reset(BN_bin2bn(raw, sizeof raw, nullptr));
    if (!bn) return Fail("serial number");
  } while (BN_is_zero(bn.get()));
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) return Fail("serial number");
  return nullptr;
}

errors::error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context gives the value strings their meaning: "hash" is computed from the subject's
  // public key, and "keyid" is taken from the issuer's key identifier. NewCert must therefore have
  // set the key already. X509_add_ext stores a copy, so ext still frees its own.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return Fail(fmt::format("extension {}", OBJ_nid2sn(nid)));
  return nullptr;
}

errors::error AddAltNames(X509* cert, const Names& names) {
  // With no names at all the extension is left out instead of being added empty.
  if (names.ips.empty() && names.dns.empty()) return nullptr;
  AltNames list(GENERAL_NAMES_new());
  if (!list) return Fail("subject alternative names");
  for (const auto& ip : names.ips) {
    ASN1_OCTET_STRING* addr = a2i_IPADDRESS(ip.c_str());
    if (addr == nullptr) {
      ERR_clear_error();
      return errors::New(fmt::format("invalid IP address {:?}", ip));
    }
    GeneralName name(GENERAL_NAME_new());
    if (!name) {
      ASN1_OCTET_STRING_free(addr);
      return Fail("subject alternative names");
    }
    // From here name owns addr. Before this line addr has no owner, which is why the failure
    // branch above frees it by hand.
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, addr);
    // A failed push leaves name as the owner, so it is released only after success; releasing it
    // earlier would leak it, and not at all would free it twice.
    if (sk_GENERAL_NAME_push(list.get(), name.get()) == 0) return Fail("subject alternative names");
    static_cast<void>(name.release());  // the list owns it now
  }
  for (const auto& dns : names.dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return Fail("subject alternative names");
    }
    GeneralName name(GENERAL_NAME_new());
    if (!name) {
      ASN1_IA5STRING_free(text);
      return Fail("subject alternative names");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    if (sk_GENERAL_NAME_push(list.get(), name.get()) == 0) return Fail("subject alternative names");
    static_cast<void>(name.release());  // the list owns it now
  }
  // The list is encoded into the certificate, so it can be freed on return. The 0 marks the
  // extension as non-critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail("subject alternative names");
  }
  return nullptr;
}

// Version, serial, subject O=<organisation>, validity and public key of a new certificate.
errors::Result<Cert> NewCert(std::string_view organisation, int days, EVP_PKEY* key) {
  Cert cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return Fail("certificate");
  if (auto err = SetSerial(cert.get())) return err;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The -1 length below makes OpenSSL look for a terminating zero, which a string_view need not
  // have; the copy supplies one.
  std::string org(organisation);
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(org.c_str()), -1,
                                 -1, 0) != 1) {
    return Fail("subject");
  }
  // Both ends are set from one clock reading, so the span is exact: 365 days is 31,536,000
  // seconds.
  std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), now, days, 0) == nullptr) {
    return Fail("validity");
  }
  // The certificate takes its own reference, so the caller still owns key.
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail("public key");
  return cert;
}

errors::Result<std::string> CertPem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail("certificate encoding");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before bio is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The PEM block of a private key in its type-specific form: PKCS #1 for RSA, SEC 1 for EC.
errors::Result<std::string> pemBlockForKey(EVP_PKEY* key) {
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr));
  unsigned char* data = nullptr;
  std::size_t n = 0;
  // The context can be created even when no encoder fits the key, so the count is checked as well.
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 || OSSL_ENCODER_to_data(enc.get(), &data, &n) != 1) {
    return Fail("key encoding");
  }
  OpenSSLBytes owned(data);
  return std::string(reinterpret_cast<char*>(data), n);
}

// signer and key differ for an issued certificate: the CA's key signs, while the new key goes into
// the pair. For a CA they are the same.
errors::Result<PemPair> Sign(X509* cert, EVP_PKEY* signer, EVP_PKEY* key) {
  if (X509_sign(cert, signer, EVP_sha256()) == 0) return Fail("signing");
  auto cert_pem = CertPem(cert);
  if (!cert_pem) return cert_pem.err();
  auto key_pem = pemBlockForKey(key);
  if (!key_pem) return key_pem.err();
  return PemPair{std::move(*cert_pem), std::move(*key_pem)};
}

// The DER bytes of the first PEM block of the text.
errors::Result<std::string> FirstBlock(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long n = 0;
  // The block's label is not checked here, so a wrong kind of block is left for the parser in
  // parseRootCA to refuse. Later blocks, such as the rest of a chain, are ignored.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &n) != 1) {
    ERR_clear_error();
    return errors::New(std::string(kDecodeCAError));
  }
  OpenSSLText owned_name(name), owned_header(header);
  OpenSSLBytes owned_data(data);
  return std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(n));
}

struct RootCA {
  Cert cert;
  Key key;
};

errors::Result<RootCA> parseRootCA(std::string_view certPem, std::string_view keyPem) {
  auto cert_der = FirstBlock(certPem);
  if (!cert_der) return cert_der.err();
  auto key_der = FirstBlock(keyPem);
  if (!key_der) return key_der.err();
  // d2i_X509 advances the pointer it is given, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(cert_der->data());
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der->size())));
  if (!cert) return Fail("parsing CA certificate");
  EVP_PKEY* raw = nullptr;
  Decoder dec(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr,
                                            nullptr));
  const auto* kp = reinterpret_cast<const unsigned char*>(key_der->data());
  std::size_t left = key_der->size();
  if (!dec || OSSL_DECODER_from_data(dec.get(), &kp, &left) != 1 || raw == nullptr) {
    return Fail("parsing CA key as PKCS #1 RSA private key");
  }
  Key key(raw);
  // A mixed-up pair could still sign, but the results would not verify against the CA certificate,
  // so it is refused before any key is generated.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return errors::New("CA key does not belong to the CA certificate");
  }
  return RootCA{std::move(cert), std::move(key)};
}

}  // namespace

errors::Result<PemPair> GenerateCA(std::string_view organisation, int days) {
  auto key = NewKey();
  if (!key) return key.err();
  auto cert = NewCert(organisation, days, key->get());
  if (!cert) return cert.err();
  X509* c = cert->get();
  // Issuer equal to subject, together with signing by its own key below, is what makes this
  // certificate self-signed.
  if (X509_set_issuer_name(c, X509_get_subject_name(c)) != 1) return Fail("issuer");
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                            {NID_ext_key_usage, "clientAuth,serverAuth"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (auto err = AddExt(c, c, nid, value)) return err;
  }
  return Sign(c, key->get(), key->get());
}

errors::Result<PemPair> GenerateCertificatesFor(std::string_view organisation, int days, std::string_view caCert,
                                                std::string_view caKey, const Names& names) {
  auto ca = parseRootCA(caCert, caKey);
  if (!ca) return ca.err();
  auto key = NewKey();
  if (!key) return key.err();
  auto cert = NewCert(organisation, days, key->get());
  if (!cert) return cert.err();
  X509* c = cert->get();
  if (X509_set_issuer_name(c, X509_get_subject_name(ca->cert.get())) != 1) return Fail("issuer");
  // The last entry links the certificate to its CA through the identifier that GenerateCA writes
  // with "hash".
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                            {NID_ext_key_usage, "serverAuth,clientAuth"},
                            {NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid"}}) {
    if (auto err = AddExt(c, ca->cert.get(), nid, value)) return err;
  }
  if (auto err = AddAltNames(c, names)) return err;
  return Sign(c, ca->key.get(), key->get());
}

errors::Result<PemPair> GenerateCertificates(std::string_view organisation, int days, std::string_view caCert,
                                             std::string_view caKey) {
  auto ips = getLocalIPs();
  // If the addresses cannot be listed, an empty list is used, and the certificate is issued
  // without alternative names.
  return GenerateCertificatesFor(organisation, days, caCert, caKey,
                                 Names{ips ? std::move(*ips) : std::vector<std::string>{}, {}});
}

errors::Result<std::vector<std::string>> getLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is saved at once, before another call can change it.
    const std::error_code code(errno, std::generic_category());
    return errors::System("list interface addresses", code);
  }
  std::vector<std::string> all;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface may have no address, so the pointer is tested before its family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) all.emplace_back(text);
  }
  ::freeifaddrs(list);
  return NonLoopbackIPv4(all);
}

std::vector<std::string> NonLoopbackIPv4(const std::vector<std::string>& addresses) {
  std::vector<std::string> kept;
  for (const auto& a : addresses) {
    in_addr addr{};
    if (::inet_pton(AF_INET, a.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) != 127) kept.push_back(a);
  }
  return kept;
}

}  // namespace kova::shared::certificates
