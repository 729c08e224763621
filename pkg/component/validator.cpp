/*
 * Checks users, user requests and their cards, and writes stored format names onto the cards.
 * Requests go through their field rules first, then to userCardsValidation, which compares the
 * cards with the holders and formats that lookupCards read. Lists of users also have their
 * identifiers and record ids compared with each other and with storage. One CardSet handed along a
 * whole list exposes a card repeated between two users, and the first failure ends a check. Attrs
 * and CombineValidationMessage turn field findings into output for callers.
 */
#include "pkg/component/validator.h"

#include <optional>
#include <set>

#include "pkg/api/models/users.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/shared/guid/guid.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace fmtc = errors::format;
using errors::cause::Code;

const std::map<std::string, std::string, std::less<>>& TagsExplanations() {
  // Built on the first call and kept until the program ends. CombineValidationMessage takes find()
  // and end() from separate calls, which works because each returns this same map.
  static const std::map<std::string, std::string, std::less<>> m{
      {"min", "too short"},
      {"max", "too long"},
      {"regExpNotWhitespaces", "combined of whitespaces only"},
      {"email", "invalid"},
      {"ipv4WithPort", "not ipv4 with port"},
      {"gte", "too small"},
      {"lte", "too big"},
      {"required", "required"},
      {"lt=1|email", "invalid"}};
  return m;
}

using CardSet = std::set<std::uint64_t>;

// Divides until nothing is left: 555 gives 3, while 0 gives 0 because the loop never runs.
int Digits(std::uint64_t n) {
  int d = 0;
  for (; n > 0; n /= 10) ++d;
  return d;
}

// Both bounds are inclusive. With 1 to 15, the number 0 is refused for having no digits,
// 999999999999999 passes and 1000000000000000 is too long; a minimum of 0 lets 0 pass.
errors::error CheckDigits(std::string_view field, std::uint64_t n, int min, int max) {
  int d = Digits(n);
  if (d < min) return errors::Wrapf(fmtc::FieldMustBeGreater, {field, min});
  if (d > max) return errors::Wrapf(fmtc::FieldMustBeLess, {field, max});
  return nullptr;
}

class validatorComponent final : public ValidatorComponent {
 public:
  validatorComponent(const dal::mgo::PersistentPtr& storage, validator::ValidatorPtr validate, logger::LoggerPtr logger)
      : wiegandInRepo_(storage->WiegandInSettings()),
        userRepo_(storage->Users()),
        validator_(std::move(validate)),
        logger_(std::move(logger)) {}

  // Pieces follow the order of the findings. A tag without an explanation still yields its piece,
  // ending after "is ".
  std::string CombineValidationMessage(const std::vector<validator::FieldError>& findings) const override {
    std::string out;
    for (const auto& f : findings) {
      if (!out.empty()) out += ", ";
      auto it = TagsExplanations().find(f.tag);
      out += shared::mapper::MapPascalToCamelCase(f.field) + " is " +
             (it == TagsExplanations().end() ? std::string() : it->second);
    }
    return out;
  }

  errors::error Struct(const context::Context& ctx, models::Users& users) override {
    return userValidation(ctx, users);
  }
  // Runs the list rules on a copy, so only the cards travel back to the caller. They return on
  // failure too, when some may already have new format names.
  errors::error Struct(const context::Context& ctx, models::User& user) override {
    models::Users one{user};
    auto err = userValidation(ctx, one);
    user.Cards = std::move(one.front().Cards);
    return err;
  }
  errors::error Struct(const context::Context&, const models::ImportUser& row) override {
    return Fields(*validator::View(row));
  }
  // Field rules and admin credentials come first, so a request they refuse costs no storage reads.
  // The null owner makes any stored holder of a card a conflict.
  errors::error Struct(const context::Context& ctx, api::models::CreateUserRequest& request) override {
    if (auto err = Fields(*validator::View(request))) return err;
    if (auto err = adminCredentials(request)) return err;
    return userCardsValidation(ctx, nullptr, request.Cards, nullptr);
  }
  errors::error Struct(const context::Context& ctx, api::models::UpdateUserRequest& request) override {
    CardSet cards;
    return updateUserValidation(ctx, request, cards);
  }
  // One card set spans the requests, so card 42 in two of them fails at the second with
  // DuplicateCardID. Requests ahead of the failing one keep the format names already written.
  errors::error Struct(const context::Context& ctx, api::models::UpdateUsersRequest& requests) override {
    CardSet cards;
    for (auto& r : requests) {
      if (auto err = updateUserValidation(ctx, r, cards)) return err;
    }
    return nullptr;
  }

  errors::error Fields(const validator::RecordView& record) const override {
    auto findings = validator_->Struct(record);
    if (!findings) return nullptr;
    return errors::WithCause(errors::Wrap(findings), Code::ValidationError);
  }

  errors::error Var(const validator::Value& value, std::string_view rule) const override {
    auto findings = validator_->Var(value, rule);
    if (!findings) return nullptr;
    return errors::Wrap(findings);
  }

 private:
  // An administrator signs in: the login and the password are required.
  static errors::error adminCredentials(const api::models::CreateUserRequest& r) {
    if (!r.IsAdmin) return nullptr;
    // Both gaps are gathered before returning, in the same findings form as field rules, so Attrs
    // can report login and password together.
    std::vector<validator::FieldError> missing;
    if (r.Login.empty()) missing.push_back({"Login", "CreateUserRequest.Login", "required", "", ""});
    if (r.Password.empty()) missing.push_back({"Password", "CreateUserRequest.Password", "required", "", ""});
    if (missing.empty()) return nullptr;
    return errors::WithCause(errors::Wrap(std::make_shared<validator::ValidationErrors>(std::move(missing))),
                             Code::ValidationError);
  }

  errors::error updateUserValidation(const context::Context& ctx, api::models::UpdateUserRequest& r, CardSet& cards) {
    if (auto err = Fields(*validator::View(r))) return err;
    // A request without an ID gets an empty owner, so a card stored under a non-empty record id is
    // refused.
    const std::string owner = r.ID.value_or("");
    return userCardsValidation(ctx, &owner, r.Cards, &cards);
  }

  // Checks the form of each UserID, reads storage for the whole list, then judges user by user.
  // Reading up front keeps this to three queries at most, however long the list.
  errors::error userValidation(const context::Context& ctx, models::Users& users) {
    std::vector<std::string> userIDs;
    for (const auto& u : users) {
      if (!validator_->Passes(validator::Value::Text(u.UserID), "required,min=1,regExpNotWhitespaces")) {
        return errors::Cause(Code::UserIDRequired);
      }
      userIDs.push_back(u.UserID);
    }
    auto found =
        userRepo_->Find(ctx, filter::NewFilters(filter::Where("userID").In(userIDs)), option::NewFindOptions());
    if (!found) return errors::Wrap(found.err());
    std::map<std::string, std::string> stored;
    for (const auto& s : *found) stored[s.UserID] = s.ID;

    std::vector<const std::vector<models::UserCard>*> lists;
    for (const auto& u : users) lists.push_back(&u.Cards);
    CardLookup lookup;
    if (auto err = lookupCards(ctx, lists, lookup)) return err;

    std::set<std::string> ids;
    std::map<std::string, std::string> seen;
    CardSet cards;
    for (auto& u : users) {
      if (!shared::guid::IsValid(u.ID)) return errors::Cause(Code::InvalidGUID);
      if (!ids.insert(u.ID).second) return errors::Cause(Code::DuplicateGUID);
      if (auto it = seen.find(u.UserID); it != seen.end() && it->second != u.ID) {
        return errors::Cause(Code::DuplicateUserID);
      }
      seen[u.UserID] = u.ID;
      // A stored identifier is a conflict only under another record id; under the same id it is
      // the user's own.
      if (auto it = stored.find(u.UserID); it != stored.end() && it->second != u.ID) {
        return errors::Wrapf(fmtc::ThisUserIDExists, {u.UserID});
      }
      if (auto err = userCardsValidation(ctx, &u.ID, u.Cards, &cards, &lookup)) return err;
    }
    return nullptr;
  }

  // The stored holders of the cards and their formats, read once for all the lists given.
  struct CardLookup {
    std::map<std::uint64_t, std::string> holders;  // card id -> record id of a user holding it
    std::map<std::string, models::WiegandInSettings> formats;
  };
  errors::error lookupCards(const context::Context& ctx, const std::vector<const std::vector<models::UserCard>*>& lists,
                            CardLookup& out) {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> formats;
    std::set<std::string> seen;
    for (const auto* list : lists) {
      for (const auto& c : *list) {
        if (c.CardID) ids.push_back(*c.CardID);
        if (c.FormatID && seen.insert(*c.FormatID).second) formats.push_back(*c.FormatID);
      }
    }
    if (!ids.empty()) {
      auto holders = userRepo_->Find(ctx, filter::NewFilters(filter::Where("cards.cardid").InNumbers(ids)),
                                     option::NewFindOptions(option::Returning("_id", "cards")));
      if (!holders) return errors::Wrap(holders.err());
      for (const auto& h : *holders) {
        for (const auto& c : h.Cards) {
          // A record brings all its cards, not just those asked for, and the callers pick by card
          // id. When several records hold one card, emplace keeps the first.
          if (c.CardID) out.holders.emplace(*c.CardID, h.ID);
        }
      }
    }
    if (!formats.empty()) {
      auto stored = wiegandInRepo_->Find(ctx, filter::NewFilters(filter::WhereID().In(formats)),
                                         option::NewFindOptions(option::Returning("_id", "name", "facilityCodeLen")));
      if (!stored) return errors::Wrap(stored.err());
      // The key is copied from f.ID before f is moved from, because a pair initialises its first
      // member before its second.
      for (auto& f : *stored) out.formats.emplace(f.ID, std::move(f));
    }
    return nullptr;
  }

  // `owner` is the record id the cards belong to (none for a new user).
  errors::error userCardsValidation(const context::Context& ctx, const std::string* owner,
                                    std::vector<models::UserCard>& cards, CardSet* set,
                                    const CardLookup* lookup = nullptr) {
    if (cards.empty()) return nullptr;
    CardSet own;
    if (!set) set = &own;
    CardLookup read;
    if (!lookup) {
      if (auto err = lookupCards(ctx, {&cards}, read)) return err;
      lookup = &read;
    }
    for (const auto& c : cards) {
      if (!c.FormatID || c.FormatID->empty()) return errors::Wrapf(fmtc::FieldRequired, {"FormatID"});
      if (!c.CardID) return errors::Wrapf(fmtc::FieldRequired, {"CardID"});
      if (auto err = CheckDigits("CardID", *c.CardID, 1, 15)) return err;
      auto holder = lookup->holders.find(*c.CardID);
      if (holder != lookup->holders.end() && (!owner || holder->second != *owner)) {
        return errors::Wrapf(fmtc::ThisCardIDExists, {*c.CardID});
      }
      if (!set->insert(*c.CardID).second) return errors::Cause(Code::DuplicateCardID);
    }
    // A second pass, so that all card numbers are checked before a format rule applies or a name
    // is written. FormatID can be dereferenced because the first pass refused cards without one.
    for (auto& c : cards) {
      auto f = lookup->formats.find(*c.FormatID);
      // An unknown format is not an error: the card keeps the FormatName it came with.
      if (f == lookup->formats.end()) continue;
      // Presence counts, not value: a facility code of 0 is refused here, yet accepted below,
      // where the minimum is 0 digits.
      if (f->second.FacilityCodeLen == 0 && c.FacilityCode) {
        return errors::Wrapf(fmtc::FieldMustBeEmpty, {"FacilityCode", f->second.Name});
      }
      if (f->second.FacilityCodeLen > 0) {
        if (!c.FacilityCode) return errors::Wrapf(fmtc::FieldRequired, {"FacilityCode"});
        if (auto err = CheckDigits("FacilityCode", *c.FacilityCode, 0, 15)) return err;
      }
      c.FormatName = f->second.Name;
    }
    return nullptr;
  }

  std::shared_ptr<dal::mgo::WiegandInSettingsRepository> wiegandInRepo_;
  std::shared_ptr<dal::mgo::UsersRepository> userRepo_;
  validator::ValidatorPtr validator_;
  logger::LoggerPtr logger_;
};

}  // namespace

// An error without findings gives an empty map. If a field has several findings, the last one
// replaces those before it.
std::map<std::string, std::string> ValidatorComponent::Attrs(const errors::error& err) {
  std::map<std::string, std::string> out;
  if (auto findings = validator::FindingsOf(err)) {
    for (const auto& f : findings->items()) out[shared::mapper::MapPascalToCamelCase(f.field)] = f.tag;
  }
  return out;
}

ValidatorComponentPtr NewValidatorComponent(const dal::mgo::PersistentPtr& storage, validator::ValidatorPtr validate,
                                            logger::LoggerPtr logger) {
  return std::make_shared<validatorComponent>(storage, std::move(validate), std::move(logger));
}

}  // namespace kova::component
