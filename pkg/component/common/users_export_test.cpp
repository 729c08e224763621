/*
 * Checks that export rows and headers agree in length and order, using one sample user with gaps
 * in its data. The gaps matter: an empty field must still take up its cell, or the cells after it
 * would shift under the wrong names.
 */
#include "pkg/component/common/users_export.h"

#include <gtest/gtest.h>

namespace kova::component::common {
namespace {

models::User Holder() {
  models::User u;
  u.ID = "id1";
  u.UserID = "7";
  u.FirstName = "Ann";
  u.Status = "active";
  u.UserDefined5 = "u5";
  u.FaceImg = "face";
  u.FaceCode = "fc";
  // The first card has no facility code and the second has no Wiegand data, so both kinds of gap
  // are covered. The last value, "name", is not exported.
  u.Cards = {models::UserCard{"fmt1", 1234, std::nullopt, "w1", "name"}, models::UserCard{"fmt2", 5, 17, "", ""}};
  return u;
}

TEST(UserExportTest, RowsCarryBaseColumnsImagesForJsonAndCardsInOrder) {
  auto [cards, csv] = UserExportData(Holder(), "csv");
  EXPECT_EQ(cards, 2u);
  // Fourteen cells, with the status in the ninth and the last user-defined field closing the base
  // part.
  const std::vector<std::string> base{"id1", "7", "Ann", "", "", "", "", "", "active", "", "", "", "", "u5"};
  std::vector<std::string> want = base;
  // The missing facility code shows up as an empty cell between "1234" and "w1".
  want.insert(want.end(), {"fmt1", "1234", "", "w1", "fmt2", "5", "17", ""});
  EXPECT_EQ(csv, want);

  auto json = UserExportData(Holder(), "json").second;
  // 14 base cells, 7 image and template cells, then 2 cards of 4 cells.
  ASSERT_EQ(json.size(), 14u + 7u + 8u);
  EXPECT_EQ(std::vector<std::string>(json.begin() + 14, json.begin() + 21),
            (std::vector<std::string>{"face", "", "", "", "", "", "fc"}));
  EXPECT_EQ(UserExportHeader("json").size(), 21u);
  // Extensions other than "json" get the base columns alone.
  EXPECT_EQ(UserExportHeader("xlsx"), UserExportHeader("csv"));
  EXPECT_EQ(UserExportHeader("csv").back(), "userDefined5");
  EXPECT_EQ(UserExportData(models::User{}, "xlsx").first, 0u);
}

TEST(UserExportTest, CardColumnsNumberedOrOneUnnumberedGroup) {
  // Zero cards still yields a group of four columns, without a number in the names.
  EXPECT_EQ(UpdateHeader({"guid"}, 0), (std::vector<std::string>{"guid", "Card_formatID", "Card_cardID",
                                                                 "Card_facilityCode", "Card_wiegandData"}));
  auto two = UpdateHeader({"guid"}, 2);
  EXPECT_EQ(two, (std::vector<std::string>{"guid", "Card1_formatID", "Card1_cardID", "Card1_facilityCode",
                                           "Card1_wiegandData", "Card2_formatID", "Card2_cardID", "Card2_facilityCode",
                                           "Card2_wiegandData"}));
}

}  // namespace
}  // namespace kova::component::common
