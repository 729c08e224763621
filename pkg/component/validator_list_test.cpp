/*
 * Exercises the rules that span a list of users, then two properties of single create requests:
 * which reads they cause and how their findings are presented. Each list case alters a valid pair
 * of users and compares the text made by Outcome, so it pins down both the error code and its
 * arguments.
 */
#include "pkg/component/validator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/models/users.h"
#include "pkg/component/validator_stored_test.h"

namespace kova::component::validator_fixture {
namespace {

struct ListCase {
  std::string name;
  std::function<void(models::Users&)> change;
  std::string outcome;
};

class UserListRules : public ::testing::TestWithParam<ListCase> {};

// The two starting users differ in record id and UserID and hold no cards, so a failure comes from
// the case's single change.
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
                                 // Taking the record id of the stored holder makes card 555 the
                                 // user's own, unlike the case before, where the id differs.
                                 u[1].ID = "u0000000000000000001";
                                 u[1].Cards = {Card("fmt-nofc", 555)};
                               },
                               "ok"},
                      ListCase{"cards_shared_in_the_list",
                               [](auto& u) { u[0].Cards = u[1].Cards = {Card("fmt-nofc", 31)}; }, "5004"}),
    [](const auto& info) { return info.param.name; });

// Card queries on users are counted by the fixture, since the users mock answers other queries
// too; the formats mock must not be called at all.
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
  // One character over the limit of 50, so the finding's tag is "max" and its text "too long".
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
}  // namespace kova::component::validator_fixture
