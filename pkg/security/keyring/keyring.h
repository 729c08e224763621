#pragma once
// The credential store: one generic credential per service, with target "https://<service>",
// the label "Kova", a user name and a secret. On Linux the store is a file that only its owner
// can read or write (mode 0600, in a directory of mode 0700).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::security::keyring {

inline constexpr std::string_view kLabel = "Kova";

struct Credential {
  std::string user;
  std::string secret;
};

class Keyring {
 public:
  virtual ~Keyring() = default;

  // Removes the credential of the service; a missing one is no error.
  virtual errors::error Delete(std::string_view service) const = 0;
  // The credential labelled "Kova" of the service; none gives two empty texts and no error.
  virtual errors::Result<Credential> Get(std::string_view service) const = 0;
  // Creates the credential of the service or replaces the one with the same target.
  virtual errors::error Set(std::string_view service, std::string_view user, std::string_view secret) const = 0;
};

using KeyringPtr = std::shared_ptr<const Keyring>;

// The target name of a service's credential.
std::string Target(std::string_view service);

// A store kept in `file` (the KeyringFile setting). A missing file is an empty store; a missing
// directory is created with mode 0700; an existing one must give no access to group or others.
KeyringPtr New(std::filesystem::path file);

}  // namespace kova::security::keyring
