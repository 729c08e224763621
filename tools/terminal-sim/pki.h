#pragma once
// The test authority that issues the simulated terminals' certificates.
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/shared/certificates/certificates.h"

namespace kova::tools::terminalsim {

inline constexpr const char* kCAFile = "ca.pem";
inline constexpr const char* kCAKeyFile = "ca-key.pem";

errors::Result<shared::certificates::PemPair> NewAuthority();
// Reads ca.pem and ca-key.pem from `dir`.
errors::Result<shared::certificates::PemPair> LoadAuthority(const std::string& dir);
// Writes ca.pem and ca-key.pem (the key owner-only) into `dir`, creating it.
errors::error WriteAuthority(const shared::certificates::PemPair& ca, const std::string& dir);
// A certificate for `host` (an IP address or a DNS name) signed by the authority.
errors::Result<shared::certificates::PemPair> IssueFor(const shared::certificates::PemPair& ca,
                                                       const std::string& host);

}  // namespace kova::tools::terminalsim
