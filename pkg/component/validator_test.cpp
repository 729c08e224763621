#include "pkg/component/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/models/users.h"
#include "pkg/dal/mgo/mocks_settings.h"
#include "pkg/dal/mgo/mocks_users.h"
#include "pkg/logger/testing.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
namespace mgo = dal::mgo;
using errors::cause::Code;
namespace fmtc = errors::format;

// Stored: user "u0000000000000000001" ("taken") holding card 555; formats "fmt-fc" (facility code
// of 3 digits) and "fmt-nofc" (none).
struct Stored {
  std::shared_ptr<NiceMock<mgo::MockPersistent>> storage = std::make_shared<NiceMock<mgo::MockPersistent>>();
  std::shared_ptr<NiceMock<mgo::MockUsersRepository>> users = std::make_shared<NiceMock<mgo::MockUsersRepository>>();
  std::shared_ptr<NiceMock<mgo::MockWiegandInSettingsRepository>> formats =
      std::make_shared<NiceMock<mgo::MockWiegandInSettingsRepository>>();
  int cardReads = 0;
  ValidatorComponentPtr v;

  Stored() {
    ON_CALL(*storage, Users()).WillByDefault(Return(users));
    ON_CALL(*storage, WiegandInSettings()).WillByDefault(Return(formats));
    ON_CALL(*users, Find(_, _, _)).WillByDefault([this](const auto&, const mgo::Filter& f, const auto&) {
      models::Users out;
      auto text = f.BsonM().RelaxedJson();
      if (text.find("cards.cardid") != std::string::npos) {
        ++cardReads;
        if (text.find("555") != std::string::npos) {
          out.emplace_back();
          out.back().ID = "u0000000000000000001";
          out.back().Cards = {models::UserCard{"fmt-nofc", 555, std::nullopt, "", ""}};
        }
      } else if (text.find("\"taken\"") != std::string::npos) {
        out.emplace_back();
        out.back().ID = "u0000000000000000001";
        out.back().UserID = "taken";
      }
      return errors::Result<models::Users>(out);
    });
    ON_CALL(*formats, Find(_, _, _)).WillByDefault([](const auto&, const mgo::Filter& f, const auto&) {
      models::WiegandInSettingsPlural out;
      auto text = f.BsonM().RelaxedJson();
      if (text.find("fmt-fc") != std::string::npos) out.push_back({"fmt-fc", "H10302", 0, 0, 0, 0, 3});
      if (text.find("fmt-nofc") != std::string::npos) out.push_back({"fmt-nofc", "H10301", 0, 0, 0, 0, 0});
      return errors::Result<models::WiegandInSettingsPlural>(out);
    });
    auto rules = validator::New({{}, {{"recogMode", {"FaceOrIris", "Iris"}}}});
    v = NewValidatorComponent(storage, *rules, std::make_shared<logger::RecordingLogger>());
  }
};

models::UserCard Card(std::optional<std::string> format, std::optional<std::uint64_t> id,
                      std::optional<std::uint64_t> fc = std::nullopt) {
  models::UserCard c;
  c.FormatID = std::move(format);
  c.CardID = id;
  c.FacilityCode = fc;
  return c;
}

// The outcome as "<cause>" or "<cause>/<format>:<args>"; "ok" for none.
std::string Outcome(const errors::error& err) {
  if (!err) return "ok";
  auto e = errors::AsError(err);
  if (!e) return "foreign";
  std::string out = std::to_string(e->code());
  if (e->format()) {
    out += "/" + std::to_string(e->format()->code()) + ":";
    for (const auto& a : e->format()->args()) out += a.text + ",";
  }
  return out;
}

struct CreateCase {
  std::string name;
  std::function<void(api::models::CreateUserRequest&)> change;
  std::string outcome;
};

class CreateRequestRules : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateRequestRules, RefuseEachFieldAndCardFault) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  r.FirstName = "Ann";
  GetParam().change(r);
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), r)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Validator, CreateRequestRules,
    ::testing::Values(
        CreateCase{"valid", [](auto&) {}, "ok"}, CreateCase{"userID_missing", [](auto& r) { r.UserID = ""; }, "5015"},
        CreateCase{"userID_blank", [](auto& r) { r.UserID = "   "; }, "5015"},
        CreateCase{"firstName_too_long", [](auto& r) { r.FirstName = std::string(51, 'a'); }, "5015"},
        CreateCase{"lastName_too_long", [](auto& r) { r.LastName = std::string(51, 'a'); }, "5015"},
        CreateCase{"email_invalid", [](auto& r) { r.EmailAddr = "not-mail"; }, "5015"},
        CreateCase{"phone_too_long", [](auto& r) { r.PhoneNum = std::string(21, '1'); }, "5015"},
        CreateCase{"department_too_long", [](auto& r) { r.Department = std::string(51, 'd'); }, "5015"},
        CreateCase{"recogMode_unknown", [](auto& r) { r.RecogMode = "Nose"; }, "5015"},
        CreateCase{"recogMode_empty", [](auto& r) { r.RecogMode = ""; }, "ok"},
        CreateCase{"login_too_short", [](auto& r) { r.Login = "ab"; }, "5015"},
        CreateCase{"password_too_long", [](auto& r) { r.Password = std::string(16, 'p'); }, "5015"},
        CreateCase{"admin_without_login",
                   [](auto& r) {
                     r.IsAdmin = true;
                     r.Password = "secret";
                   },
                   "5015"},
        CreateCase{"admin_without_password",
                   [](auto& r) {
                     r.IsAdmin = true;
                     r.Login = "boss";
                   },
                   "5015"},
        CreateCase{"admin_with_both",
                   [](auto& r) {
                     r.IsAdmin = true;
                     r.Login = "boss";
                     r.Password = "secret";
                   },
                   "ok"},
        CreateCase{"custom_field_too_long", [](auto& r) { r.UserDefined3 = std::string(301, 'x'); }, "5015"},
        CreateCase{"two_cards_same_number",
                   [](auto& r) {
                     r.Cards = {Card("fmt-nofc", 7), Card("fmt-nofc", 7)};
                   },
                   "5004"},
        CreateCase{"card_held_by_a_stored_user", [](auto& r) { r.Cards = {Card("fmt-nofc", 555)}; }, "5000/1010:555,"},
        CreateCase{"card_number_zero", [](auto& r) { r.Cards = {Card("fmt-nofc", 0)}; }, "5000/1005:CardID,1,"},
        CreateCase{"card_number_15_digits", [](auto& r) { r.Cards = {Card("fmt-nofc", 999999999999999)}; }, "ok"},
        CreateCase{"card_number_16_digits", [](auto& r) { r.Cards = {Card("fmt-nofc", 1000000000000000)}; },
                   "5000/1006:CardID,15,"},
        CreateCase{"format_empty", [](auto& r) { r.Cards = {Card("", 7)}; }, "5000/1008:FormatID,"},
        CreateCase{"card_number_missing", [](auto& r) { r.Cards = {Card("fmt-nofc", std::nullopt)}; },
                   "5000/1008:CardID,"},
        CreateCase{"facility_code_where_none", [](auto& r) { r.Cards = {Card("fmt-nofc", 7, 0)}; },
                   "5000/1004:FacilityCode,H10301,"},
        CreateCase{"facility_code_missing", [](auto& r) { r.Cards = {Card("fmt-fc", 7)}; }, "5000/1008:FacilityCode,"},
        CreateCase{"facility_code_zero_allowed", [](auto& r) { r.Cards = {Card("fmt-fc", 7, 0)}; }, "ok"},
        CreateCase{"card_number_checked_before_formats",
                   [](auto& r) {
                     r.Cards = {Card("fmt-nofc", 7, 1), Card("fmt-nofc", std::nullopt)};
                   },
                   "5000/1008:CardID,"}),
    [](const auto& info) { return info.param.name; });

TEST(Validator, CardsGetTheirStoredFormatNames) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  r.Cards = {Card("fmt-fc", 7, 12), Card("fmt-nofc", 8), Card("fmt-unknown", 9)};
  r.Cards[0].FormatName = "whatever the browser said";
  ASSERT_EQ(Outcome(s.v->Struct(context::Background(), r)), "ok");
  EXPECT_EQ(r.Cards[0].FormatName, "H10302");
  EXPECT_EQ(r.Cards[1].FormatName, "H10301");
  EXPECT_EQ(r.Cards[2].FormatName, "");
}

TEST(Validator, UpdateRequestsMayKeepTheirOwnCardsButShareOneCardSet) {
  Stored s;
  api::models::UpdateUserRequest own;
  own.ID = "u0000000000000000001";
  own.Cards = {Card("fmt-nofc", 555)};
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), own)), "ok");

  api::models::UpdateUserRequest other = own;
  other.ID = "u0000000000000000002";
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), other)), "5000/1010:555,");

  api::models::UpdateUsersRequest bulk(2);
  bulk[0].ID = "u0000000000000000003";
  bulk[1].ID = "u0000000000000000004";
  bulk[0].Cards = bulk[1].Cards = {Card("fmt-nofc", 42)};
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), bulk)), "5004");
}

struct ListCase {
  std::string name;
  std::function<void(models::Users&)> change;
  std::string outcome;
};

class UserListRules : public ::testing::TestWithParam<ListCase> {};

TEST_P(UserListRules, CheckIdentifiersAcrossTheListAndStorage) {
  Stored s;
  models::Users users(2);
  users[0].ID = "a0000000000000000001";
  users[0].UserID = "1";
  users[1].ID = "a0000000000000000002";
  users[1].UserID = "2";
  GetParam().change(users);
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), users)), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Validator, UserListRules,
    ::testing::Values(ListCase{"valid", [](auto&) {}, "ok"},
                      ListCase{"blank_user_id", [](auto& u) { u[1].UserID = "  "; }, "5019"},
                      ListCase{"invalid_guid", [](auto& u) { u[1].ID = "short"; }, "5020"},
                      ListCase{"same_guid", [](auto& u) { u[1].ID = u[0].ID; }, "5022"},
                      ListCase{"same_user_id", [](auto& u) { u[1].UserID = "1"; }, "5021"},
                      ListCase{"user_id_of_a_stored_user", [](auto& u) { u[1].UserID = "taken"; }, "5000/1011:taken,"},
                      ListCase{"card_of_a_stored_user", [](auto& u) { u[1].Cards = {Card("fmt-nofc", 555)}; },
                               "5000/1010:555,"},
                      ListCase{"own_card_of_a_stored_user",
                               [](auto& u) {
                                 u[1].ID = "u0000000000000000001";
                                 u[1].Cards = {Card("fmt-nofc", 555)};
                               },
                               "ok"},
                      ListCase{"cards_shared_in_the_list",
                               [](auto& u) { u[0].Cards = u[1].Cards = {Card("fmt-nofc", 31)}; }, "5004"}),
    [](const auto& info) { return info.param.name; });

TEST(Validator, NoCardsNoCardReads) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  EXPECT_CALL(*s.formats, Find(_, _, _)).Times(0);
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), r)), "ok");
  EXPECT_EQ(s.cardReads, 0);
}

TEST(Validator, CombinedMessageAndAttributes) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  r.FirstName = std::string(51, 'a');
  r.EmailAddr = "x";
  auto [attrs, err] = s.v->WithAttrs(context::Background(), r);
  ASSERT_TRUE(err);
  auto findings = validator::FindingsOf(err);
  ASSERT_TRUE(findings);
  EXPECT_EQ(s.v->CombineValidationMessage(findings->items()), "firstName is too long, emailAddr is invalid");
  EXPECT_EQ(attrs.at("firstName"), "max");
  EXPECT_EQ(attrs.size(), 2u);
}

}  // namespace
}  // namespace kova::component
