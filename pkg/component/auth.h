#pragma once
// The password hasher: bcrypt hashes of administrator passwords.
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace kova::component {

class AuthComponent {
 public:
  virtual ~AuthComponent() = default;
  // A bcrypt hash ("$2a$") of the password with a fresh salt.
  virtual errors::Result<std::string> HashPassword(const std::string& password) const = 0;
  // True when `hash` is a bcrypt hash ("$2a$", "$2b$" or "$2y$") of `password`.
  virtual bool IsPasswordMatched(const std::string& password, const std::string& hash) const = 0;
};
using AuthComponentPtr = std::shared_ptr<const AuthComponent>;

// `rounds` is the bcrypt cost: one below 4 means 10, one above 31 is refused.
class PasswordHasher final : public AuthComponent {
 public:
  explicit PasswordHasher(int rounds) : rounds_(rounds < 4 ? 10 : rounds) {}
  errors::Result<std::string> HashPassword(const std::string& password) const override;
  bool IsPasswordMatched(const std::string& password, const std::string& hash) const override;

 private:
  int rounds_;
};

}  // namespace kova::component
