/*
 * Issues one-time tokens for resetting the password and opens the page that takes them. The plain
 * token leaves only through the opened address; the settings document receives its digest. Asking
 * again overwrites that digest, so earlier tokens stop matching.
 */
#include "pkg/component/reset_password.h"

#include <fmt/format.h>

#include "pkg/component/tokens.h"
#include "pkg/dal/mgo/repositories.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "security/primitives.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;

errors::Result<std::string> NewResetToken() {
  auto random = security::RandomBytes(kResetTokenLength);
  if (!random) return errors::Wrap(random.err());
  std::string token;
  // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours none of
  // them: byte 37 gives 37 % 32 = 5, the character '5'. An alphabet whose size does not divide 256
  // would skew the token.
  for (std::uint8_t b : *random) token += kResetTokenAlphabet[b % kResetTokenAlphabet.size()];
  return token;
}

bool ResetTokenMatches(std::string_view stored, std::string_view given) {
  if (stored.empty()) return false;
  auto bytes = [](std::string_view s) {
    return security::BytesView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return security::ConstantTimeEqual(bytes(stored), bytes(given));
}

std::string ResetPasswordAddress(std::string_view port) {
  return fmt::format("http://localhost:{}/#/resetPassword/", port);
}

errors::error ResetPasswordComponent::StoreToken(const context::Context& ctx, const std::string& id,
                                                 const std::string& digest) const {
  auto f = filter::ByID(id);
  auto u = update::NewUpdate(update::Field("inner.resetPasswordToken").Set(digest));
  return errors::Wrap(settings_->UpdateOne(ctx, f, u));
}

errors::error ResetPasswordComponent::ProvideResetPassword(const context::Context& ctx) const {
  auto settings = settings_->FindOne(ctx, filter::NewFilters(), dal::queries::option::NewFindOptions());
  if (!settings) return errors::Wrap(settings.err());
  if (!*settings) return errors::Cause(errors::cause::SettingsNotFound);
  auto token = NewResetToken();
  if (!token) return token.err();
  auto digest = TokenDigest(*token);
  if (!digest) return digest.err();
  // Stored before the page opens, so a failed write ends the request instead of opening a page
  // whose token cannot match.
  if (auto err = StoreToken(ctx, (*settings)->ID, *digest)) return err;
  logger_->Info("A new password reset token is stored");
  return errors::Wrap(open_(address_ + *token));
}

}  // namespace kova::component
