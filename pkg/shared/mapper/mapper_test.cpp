#include "pkg/shared/mapper/mapper.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova::shared::mapper {
namespace {

struct Card {
  std::optional<std::uint64_t> CardID;
  std::string FormatName;
  static constexpr auto fields =
      record::Fields(record::F<&Card::CardID>("cardID"), record::F<&Card::FormatName>("formatName"));
};

struct StoredUser {
  std::string ID;
  std::string UserID;
  std::string FirstName;
  std::string LastName;
  std::vector<Card> Cards;
  static constexpr auto fields =
      record::Fields(record::F<&StoredUser::ID>("id").bson("_id"), record::F<&StoredUser::UserID>("userID"),
                     record::F<&StoredUser::FirstName>("firstName"), record::F<&StoredUser::LastName>("lastName"),
                     record::F<&StoredUser::Cards>("cards"));
};

struct UpdateRequest {
  std::string FirstName;
  std::string LastName;
  static constexpr auto fields = record::Fields(record::F<&UpdateRequest::FirstName>("firstName").omit_json(),
                                                record::F<&UpdateRequest::LastName>("lastName").omit_json());
};

struct Row {
  std::optional<std::string> UserID;
  double FirstName = 0;
  std::vector<Card> Cards;
  static constexpr auto fields = record::Fields(
      record::F<&Row::UserID>("userId"), record::F<&Row::FirstName>("firstName"), record::F<&Row::Cards>("Cards"));
};

TEST(MapStructThroughJSON, PartialRequestChangesOnlyItsFields) {
  StoredUser user{"id1", "u1", "Ann", "Lee", {Card{7, "f"}}};
  ASSERT_EQ(MapStructThroughJSON(UpdateRequest{"Bob", ""}, user), nullptr);
  EXPECT_EQ(user.FirstName, "Bob");
  EXPECT_EQ(user.LastName, "Lee");
  EXPECT_EQ(user.ID, "id1");
  ASSERT_EQ(user.Cards.size(), 1u);
  EXPECT_EQ(user.Cards[0].FormatName, "f");
}

TEST(MapStructThroughJSON, WrongKindFailsAndKeepsOtherFields) {
  StoredUser user;
  Row row{"u9", 3, {Card{5, "w"}}};
  auto err = MapStructThroughJSON(row, user);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::CodeOf(err), errors::cause::InternalError);
  auto coded = errors::AsError(err);
  ASSERT_NE(coded, nullptr);
  std::string text = errors::Text(coded->underlying());
  EXPECT_EQ(text.rfind("could not map kova::shared::mapper::{anonymous}::Row to "
                       "kova::shared::mapper::{anonymous}::StoredUser: json: cannot unmarshal number 3 into field "
                       "StoredUser.firstName of type string",
                       0),
            0u)
      << text;
  // Keys matched without regard to case: "userId" fills UserID, "Cards" fills Cards.
  EXPECT_EQ(user.UserID, "u9");
  ASSERT_EQ(user.Cards.size(), 1u);
  EXPECT_EQ(user.Cards[0].CardID, 5u);
}

TEST(MapPascalToCamelCase, Names) {
  struct Case {
    std::string_view in, out;
  };
  for (const auto& c : std::vector<Case>{{"UserID", "userID"},
                                         {"IPAddress", "ipAddress"},
                                         {"LIrisCode", "lIrisCode"},
                                         {"DNS1", "dns1"},
                                         {"ID", "id"},
                                         {"firstName", "firstName"},
                                         {"A", "a"},
                                         {"", ""}}) {
    EXPECT_EQ(MapPascalToCamelCase(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace kova::shared::mapper
