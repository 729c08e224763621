#pragma once
// One-time password-reset tokens: the settings document keeps the token's digest (TokenDigest).
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::component {

inline constexpr std::string_view kResetTokenAlphabet = "0123456789abcdefghijklmnopqrstuv";
inline constexpr std::size_t kResetTokenLength = 20;

// 20 characters of [0-9a-v] from the cryptographic random source.
errors::Result<std::string> NewResetToken();
// Compares the stored digest with the digest of a given token in constant time; an empty stored
// digest matches nothing.
bool ResetTokenMatches(std::string_view stored, std::string_view given);
// "http://localhost:<port>/#/resetPassword/", to which the token is appended.
std::string ResetPasswordAddress(std::string_view port);

using URLOpener = std::function<errors::error(const std::string& url)>;

class ResetPasswordComponent {
 public:
  ResetPasswordComponent(std::shared_ptr<dal::mgo::SystemSettingsRepository> settings, URLOpener open,
                         std::string address, logger::LoggerPtr logger)
      : settings_(std::move(settings)),
        open_(std::move(open)),
        address_(std::move(address)),
        logger_(std::move(logger)) {}

  // Stores a fresh token (replacing the one before) and opens the reset page with it. Without a
  // settings document: cause 4003.
  errors::error ProvideResetPassword(const context::Context& ctx) const;

 private:
  errors::error StoreToken(const context::Context& ctx, const std::string& id, const std::string& digest) const;

  std::shared_ptr<dal::mgo::SystemSettingsRepository> settings_;
  URLOpener open_;
  std::string address_;
  logger::LoggerPtr logger_;
};

}  // namespace kova::component
