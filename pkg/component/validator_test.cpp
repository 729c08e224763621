/*
 * Tests create and update requests for single users, together with the card rules they share. The
 * create cases each change one valid request and compare the text from Outcome, where 5015 stands
 * for failed field rules and 5000 with a format code for a card rule. The later tests look at what
 * validation writes into the cards and at who may hold a card when users are updated.
 */
#include "pkg/component/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/models/users.h"
#include "pkg/component/validator_stored_test.h"

namespace kova::component::validator_fixture {
namespace {

struct CreateCase {
  std::string name;
  std::function<void(api::models::CreateUserRequest&)> change;
  std::string outcome;
};

class CreateRequestRules : public ::testing::TestWithParam<CreateCase> {};

// The starting request passes as it is, which the "valid" case confirms, so each other outcome
// comes from the change applied to it.
TEST_P(CreateRequestRules, RefuseEachFieldAndCardFault) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  r.FirstName = "Ann";
  GetParam().change(r);
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), r)), GetParam().outcome);
}

// Limits are tested just past the edge, such as 51 characters for a name and 16 for a password.
// The names given by the last lambda become part of the test names, so they must be unique and
// hold only letters, digits and underscores.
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
                     // The password alone is not enough for an administrator, though the same
                     // request without IsAdmin may leave both credentials out.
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
                     // Neither card is stored, so the failure comes from the set of numbers seen
                     // within this request.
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
                     // The first card breaks a format rule, having a facility code where none is
                     // allowed, and the second has no number. The second card's error is expected
                     // because the number pass finishes before formats are looked at.
                     r.Cards = {Card("fmt-nofc", 7, 1), Card("fmt-nofc", std::nullopt)};
                   },
                   "5000/1008:CardID,"}),
    [](const auto& info) { return info.param.name; });

// The stored name replaces whatever the request carried. The third card's format is not in
// storage, so it passes and its name stays empty, as Card left it.
TEST(Validator, CardsGetTheirStoredFormatNames) {
  Stored s;
  api::models::CreateUserRequest r;
  r.UserID = "7";
  // The facility code 12 has fewer digits than the 3 stored for "fmt-fc" and still passes.
  r.Cards = {Card("fmt-fc", 7, 12), Card("fmt-nofc", 8), Card("fmt-unknown", 9)};
  r.Cards[0].FormatName = "whatever the browser said";
  ASSERT_EQ(Outcome(s.v->Struct(context::Background(), r)), "ok");
  EXPECT_EQ(r.Cards[0].FormatName, "H10302");
  EXPECT_EQ(r.Cards[1].FormatName, "H10301");
  EXPECT_EQ(r.Cards[2].FormatName, "");
}

// Three situations follow: the holder keeps card 555, another record claims it, and two requests
// in one list claim card 42, which nobody holds in storage.
TEST(Validator, UpdateRequestsMayKeepTheirOwnCardsButShareOneCardSet) {
  Stored s;
  api::models::UpdateUserRequest own;
  own.ID = "u0000000000000000001";
  own.Cards = {Card("fmt-nofc", 555)};
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), own)), "ok");

  api::models::UpdateUserRequest other = own;
  // Only the record id changes, so the refusal depends on the owner and not on the card.
  other.ID = "u0000000000000000002";
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), other)), "5000/1010:555,");

  api::models::UpdateUsersRequest bulk(2);
  bulk[0].ID = "u0000000000000000003";
  bulk[1].ID = "u0000000000000000004";
  // Each request would pass by itself; the second fails because the set already contains 42 from
  // the first.
  bulk[0].Cards = bulk[1].Cards = {Card("fmt-nofc", 42)};
  EXPECT_EQ(Outcome(s.v->Struct(context::Background(), bulk)), "5004");
}

}  // namespace
}  // namespace kova::component::validator_fixture
