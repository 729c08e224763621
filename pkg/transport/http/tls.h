#pragma once
// TLS material for mutual TLS: a client certificate chain with its private key.
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::transport::http {

struct Certificate {
  std::string chain_pem;  // the certificate first, then any intermediates
  std::string key_pem;
};

// A certificate from PEM texts; fails when either does not parse or the key does not belong to it.
errors::Result<Certificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The "CERTIFICATE" blocks of a PEM text; every other block is skipped.
std::string CertificateBlocks(std::string_view pem);

}  // namespace kova::transport::http
