#pragma once
// The validator service: field rules of every record, plus the rules of users and their cards that
// need the stored users and Wiegand input formats.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/api/models/models_fwd.h"
#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/models/user.h"
#include "pkg/validator/validator.h"

namespace kova::component {

namespace detail {
template <class T>
inline constexpr bool IsUserKind =
    std::is_same_v<T, models::User> || std::is_same_v<T, models::ImportUser> ||
    std::is_same_v<T, api::models::CreateUserRequest> || std::is_same_v<T, api::models::UpdateUserRequest>;
}

class ValidatorComponent {
 public:
  virtual ~ValidatorComponent() = default;

  // "firstName is too long, emailAddr is invalid": one piece per finding.
  virtual std::string CombineValidationMessage(const std::vector<validator::FieldError>& findings) const = 0;

  // Users: identifiers, record ids and cards against each other and the stored users; the cards
  // get their format names.
  virtual errors::error Struct(const context::Context& ctx, models::Users& users) = 0;
  virtual errors::error Struct(const context::Context& ctx, models::User& user) = 0;
  virtual errors::error Struct(const context::Context& ctx, const models::ImportUser& row) = 0;
  virtual errors::error Struct(const context::Context& ctx, api::models::CreateUserRequest& request) = 0;
  virtual errors::error Struct(const context::Context& ctx, api::models::UpdateUserRequest& request) = 0;
  virtual errors::error Struct(const context::Context& ctx, api::models::UpdateUsersRequest& requests) = 0;

  // Any other record: its field rules (cause 5015 with the findings).
  template <shared::record::Record R>
  requires(!detail::IsUserKind<R>) errors::error Struct(const context::Context&, const R& record) {
    return Fields(*validator::View(record));
  }
  // Any other list: the first member that fails.
  template <shared::record::Record R>
  requires(!detail::IsUserKind<R>) errors::error Struct(const context::Context& ctx, const std::vector<R>& list) {
    for (const R& r : list) {
      if (auto err = Struct(ctx, r)) return err;
    }
    return nullptr;
  }

  virtual errors::error Fields(const validator::RecordView& record) const = 0;
  // One value against a rule text; a failure is code 5000 over the finding.
  virtual errors::error Var(const validator::Value& value, std::string_view rule) const = 0;

  // The failure of Struct with each failed field (camel case) mapped to its failed rule.
  template <class T>
  std::pair<std::map<std::string, std::string>, errors::error> WithAttrs(const context::Context& ctx, T& value) {
    auto err = Struct(ctx, value);
    return {Attrs(err), err};
  }
  static std::map<std::string, std::string> Attrs(const errors::error& err);
};
using ValidatorComponentPtr = std::shared_ptr<ValidatorComponent>;

ValidatorComponentPtr NewValidatorComponent(const dal::mgo::PersistentPtr& storage, validator::ValidatorPtr validate,
                                            logger::LoggerPtr logger);

}  // namespace kova::component
