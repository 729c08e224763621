#pragma once
// The server's small PKI: a self-signed CA and, from it, the server certificate used on both
// ends of the mutual TLS with terminals. Keys are RSA 2048, PEM in PKCS #1 form.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace kova::shared::certificates {

inline constexpr std::string_view kDecodeCAError = "error decoding CA cert file";
// The subject organisation and lifetime of the server certificates the server makes.
inline constexpr std::string_view kServerOrganisation = "orvane";
inline constexpr int kServerDays = 3650;

struct PemPair {
  std::string cert;  // one "CERTIFICATE" block
  std::string key;   // one "RSA PRIVATE KEY" block
};

// Subject alternative names of a server certificate.
struct Names {
  std::vector<std::string> ips;  // textual IPv4 or IPv6 addresses
  std::vector<std::string> dns;
};

// A CA with subject O=<organisation>, valid for `days` days from now.
errors::Result<PemPair> GenerateCA(std::string_view organisation, int days);

// A server certificate signed by the CA, for the host's non-loopback IPv4 addresses.
errors::Result<PemPair> GenerateCertificates(std::string_view organisation, int days, std::string_view caCert,
                                             std::string_view caKey);
// The same, for the given names.
errors::Result<PemPair> GenerateCertificatesFor(std::string_view organisation, int days, std::string_view caCert,
                                                std::string_view caKey, const Names& names);

// The host's non-loopback IPv4 addresses, in the order the system lists them.
errors::Result<std::vector<std::string>> getLocalIPs();
// Keeps the IPv4 addresses outside 127.0.0.0/8.
std::vector<std::string> NonLoopbackIPv4(const std::vector<std::string>& addresses);

}  // namespace kova::shared::certificates
