#include "pkg/shared/record/record.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

namespace kova::shared::record {
namespace {

struct Card {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  std::string WiegandData;
  static constexpr auto fields = Fields(F<&Card::FormatID>("formatID").bson("formatid"),
                                        F<&Card::CardID>("cardID").bson("cardid"),
                                        F<&Card::WiegandData>("wiegandData").bson("wieganddata").omit_json());
};

struct Smoke {
  std::string ID;
  std::vector<Card> Cards;
  Time CreatedAt;
  static constexpr auto fields =
      Fields(F<&Smoke::ID>("id").bson("_id"), F<&Smoke::Cards>("cards").nullable(), F<&Smoke::CreatedAt>("createdAt"));
};

TEST(RecordSmoke, JsonAndBson) {
  Smoke s{"a<b", {Card{"f1", 7, "w"}}, {}};
  auto text = ToJson(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"id":"a\u003cb","cards":[{"formatID":"f1","cardID":7,"wiegandData":"w"}],"createdAt":"0001-01-01T00:00:00Z"})");
  Smoke back;
  ASSERT_EQ(FromJson(*text, back), nullptr);
  EXPECT_EQ(back.ID, "a<b");
  bson_t doc = BSON_INITIALIZER;
  ASSERT_EQ(ToBson(s, &doc), nullptr);
  Smoke fromb;
  ASSERT_EQ(FromBson(&doc, fromb), nullptr);
  EXPECT_TRUE(Equal(s, fromb));
  bson_destroy(&doc);
}

}  // namespace
}  // namespace kova::shared::record
