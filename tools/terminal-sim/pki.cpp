// Generation, loading and writing of the simulator's test authority.
#include "tools/terminal-sim/pki.h"

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kova::tools::terminalsim {

namespace fs = std::filesystem;
using shared::certificates::PemPair;

namespace {

constexpr std::string_view kOrganisation = "Quarvel Terminal Simulator";
// Ten years of 365 days, used for the authority and for the certificates it issues.
constexpr int kDays = 3650;

// Reads the bytes unchanged. An empty file gives an empty string, not an error.
errors::Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

errors::error WriteFile(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The file is closed inside the condition because buffered data may reach the disk only then; a
  // full disk would otherwise go unnoticed.
  if (!out || !(out << text) || !(out.close(), out)) return errors::New("cannot write " + path.string());
  std::error_code ec;
  fs::permissions(path, perms, ec);
  if (ec) return errors::New("cannot set the mode of " + path.string() + ": " + ec.message());
  return nullptr;
}

// Takes bare addresses only: "::1" is one, while "[::1]" and "localhost" are not. The 16 bytes fit
// the larger of the two forms, IPv6.
bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

errors::Result<PemPair> NewAuthority() { return shared::certificates::GenerateCA(kOrganisation, kDays); }

// Both files must be readable; their content is not checked here.
errors::Result<PemPair> LoadAuthority(const std::string& dir) {
  auto cert = ReadFile(fs::path(dir) / kCAFile);
  if (!cert) return cert.err();
  auto key = ReadFile(fs::path(dir) / kCAKeyFile);
  if (!key) return key.err();
  return PemPair{std::move(*cert), std::move(*key)};
}

errors::error WriteAuthority(const PemPair& ca, const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is no error.
  fs::create_directories(dir, ec);
  if (ec) return errors::New("cannot create " + dir + ": " + ec.message());
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // The certificate is readable by everyone (0644), the key by its owner alone (0600). If the
  // certificate fails, no key is written.
  if (auto err = WriteFile(fs::path(dir) / kCAFile, ca.cert, owner | fs::perms::group_read | fs::perms::others_read)) {
    return err;
  }
  return WriteFile(fs::path(dir) / kCAKeyFile, ca.key, owner);
}

errors::Result<PemPair> IssueFor(const PemPair& ca, const std::string& host) {
  // The host goes into exactly one list, since TLS clients match an IP address against the
  // certificate's IP entries and not its DNS names.
  shared::certificates::Names names;
  (IsIP(host) ? names.ips : names.dns).push_back(host);
  return shared::certificates::GenerateCertificatesFor(kOrganisation, kDays, ca.cert, ca.key, names);
}

}  // namespace kova::tools::terminalsim
