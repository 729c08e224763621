#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pkg/shared/certificates/certificates.h"

namespace kova::shared::certificates {
namespace {

constexpr int kDays = 3650;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Cert ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key ParseKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// X509_verify_cert of `leaf` against `root` alone, for one purpose.
bool Verifies(X509* root, X509* leaf, int purpose) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), root);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

std::string Subject(X509* c) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

std::string Serial(X509* c) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr), BN_free);
  EXPECT_FALSE(BN_is_negative(bn.get()));
  EXPECT_FALSE(BN_is_zero(bn.get()));
  EXPECT_LE(BN_num_bits(bn.get()), 128);
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(bn.get()), [](char* p) { OPENSSL_free(p); });
  return hex.get();
}

void ExpectCommon(X509* c, EVP_PKEY* key) {
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(Subject(c), "/O=orvane");
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_check_private_key(c, key), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_EQ(days, kDays);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(c), nullptr), 0) << "valid from now";
  std::time_t soon = std::time(nullptr) - 60;
  EXPECT_GE(X509_cmp_time(X509_get0_notBefore(c), &soon), 0) << "made just now";
}

std::vector<std::string> AltNames(X509* c, int type) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != type) continue;
    if (type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)));
    } else {
      char text[INET6_ADDRSTRLEN];
      int family = ASN1_STRING_length(n->d.iPAddress) == 4 ? AF_INET : AF_INET6;
      out.emplace_back(inet_ntop(family, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

class Certificates : public testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = new PemPair(GenerateCA("orvane", kDays).value()); }
  static void TearDownTestSuite() { delete ca_; }
  static PemPair* ca_;
};
PemPair* Certificates::ca_ = nullptr;

TEST_F(Certificates, AuthorityContents) {
  auto cert = ParseCert(ca_->cert);
  auto key = ParseKey(ca_->key);
  ASSERT_TRUE(cert && key);
  ExpectCommon(cert.get(), key.get());
  EXPECT_EQ(ca_->key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ca_->cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(cert.get())), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  EXPECT_EQ(X509_get_pathlen(cert.get()), -1) << "no path length limit";
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1), -1);
  EXPECT_TRUE(Verifies(cert.get(), cert.get(), X509_PURPOSE_ANY));
}

TEST_F(Certificates, TwoAuthoritiesDifferInSerialAndKey) {
  auto other = GenerateCA("orvane", kDays).value();
  auto a = ParseCert(ca_->cert);
  auto b = ParseCert(other.cert);
  EXPECT_NE(Serial(a.get()), Serial(b.get()));
  EXPECT_NE(ca_->key, other.key);
}

TEST_F(Certificates, ServerCertificateForGivenNames) {
  Names names{{"192.168.1.20", "10.0.0.5", "fd00::1"}, {"kova.local", "server-01"}};
  auto pair = GenerateCertificatesFor("orvane", kDays, ca_->cert, ca_->key, names).value();
  auto ca = ParseCert(ca_->cert);
  auto cert = ParseCert(pair.cert);
  auto key = ParseKey(pair.key);
  ASSERT_TRUE(cert && key);
  ExpectCommon(cert.get(), key.get());
  EXPECT_EQ(pair.key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_NE(X509_get_extension_flags(cert.get()) & EXFLAG_BCONS, 0u) << "basic constraints present";
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT | XKU_SSL_SERVER));
  EXPECT_EQ(AltNames(cert.get(), GEN_IPADD), (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "fd00::1"}));
  EXPECT_EQ(AltNames(cert.get(), GEN_DNS), (std::vector<std::string>{"kova.local", "server-01"}));
  EXPECT_NE(Serial(cert.get()), Serial(ca.get()));

  EXPECT_TRUE(Verifies(ca.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  EXPECT_TRUE(Verifies(ca.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
  auto stranger = ParseCert(GenerateCA("orvane", kDays).value().cert);
  EXPECT_FALSE(Verifies(stranger.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
}

// This host's IPv4 addresses but loopback, as "ip" lists them, sorted.
std::vector<std::string> HostIPv4() {
  std::vector<std::string> out;
  FILE* ip = ::popen("ip -4 -o addr show | awk '{print $4}'", "r");
  if (ip == nullptr) return out;
  char line[128];
  while (std::fgets(line, sizeof line, ip) != nullptr) {
    std::string a(line);
    a = a.substr(0, a.find('/'));
    if (a.rfind("127.", 0) != 0) out.push_back(a);
  }
  EXPECT_EQ(::pclose(ip), 0);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Certificates, ServerCertificateForThisHost) {
  auto pair = GenerateCertificates("orvane", kDays, ca_->cert, ca_->key).value();
  auto cert = ParseCert(pair.cert);
  auto ips = AltNames(cert.get(), GEN_IPADD);
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, HostIPv4());
  EXPECT_TRUE(AltNames(cert.get(), GEN_DNS).empty());
  EXPECT_TRUE(Verifies(ParseCert(ca_->cert).get(), cert.get(), X509_PURPOSE_SSL_SERVER));
}

TEST_F(Certificates, BadAuthority) {
  auto other = GenerateCA("orvane", kDays).value();
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string cert, key;
    bool decode_error;
  } cases[] = {
      {"empty key", ca_->cert, "", true},
      {"empty certificate", "", ca_->key, true},
      {"no PEM block", "not pem", ca_->key, true},
      {"certificate does not parse", garbage, ca_->key, false},
      {"key does not parse", ca_->cert, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       false},
      {"key of another CA", ca_->cert, other.key, false},
  };
  for (const auto& c : cases) {
    auto r = GenerateCertificatesFor("orvane", kDays, c.cert, c.key, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(errors::Text(r.err()) == kDecodeCAError, c.decode_error) << c.name << ": " << errors::Text(r.err());
  }
  EXPECT_FALSE(GenerateCertificatesFor("orvane", kDays, ca_->cert, ca_->key, {{"300.1.1.1"}, {}}).ok());
}

TEST(LocalIPs, KeepsNonLoopbackIPv4) {
  EXPECT_EQ(NonLoopbackIPv4({"127.0.0.1", "192.168.1.20", "fe80::1", "127.1.2.3", "10.0.0.1", "::1"}),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.1"}));
  auto local = getLocalIPs().value();
  std::sort(local.begin(), local.end());
  EXPECT_EQ(local, HostIPv4());
}

}  // namespace
}  // namespace kova::shared::certificates
