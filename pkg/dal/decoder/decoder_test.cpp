/*
 * Checks that Decode turns loosely typed values into typed lists, maps and records. A source with
 * no value must leave the target as it was, and a value that doesn't fit the target's type must
 * return an error. CardAny builds the stored form with the lower-case bson keys that Card's field
 * table declares.
 */
#include "pkg/dal/decoder/decoder.h"

#include <gtest/gtest.h>

namespace kova::dal::decoder {
namespace {

namespace rec = shared::record;

struct Card {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  static constexpr auto fields =
      rec::Fields(rec::F<&Card::FormatID>("formatID").bson("formatid"), rec::F<&Card::CardID>("cardID").bson("cardid"));
};

rec::Any CardAny(std::string format, rec::Any number) {
  return rec::Any::Object({{"formatid", rec::Any(std::move(format))}, {"cardid", std::move(number)}});
}

TEST(Decode, AbsentSourcesLeaveTheTargetUnchanged) {
  std::vector<Card> cards{Card{"f", 1}};
  EXPECT_EQ(Decode(rec::Any(), cards), nullptr);
  EXPECT_EQ(Decode(std::optional<rec::Any>(), cards), nullptr);
  EXPECT_EQ(Decode(rec::BsonDoc(), cards), nullptr);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].FormatID, "f");
}

TEST(Decode, GenericListsBecomeTypedLists) {
  auto src = rec::Any::Array({CardAny("f1", rec::Any(std::int64_t{12})), CardAny("f2", rec::Any(-1))});
  std::vector<Card> cards;
  ASSERT_EQ(Decode(src, cards), nullptr);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].FormatID, "f1");
  EXPECT_EQ(cards[0].CardID, 12u);
  // The stored -1 lands in an unsigned field and is expected to wrap to 18446744073709551615
  // instead of being refused.
  EXPECT_EQ(cards[1].CardID, UINT64_MAX);
}

TEST(Decode, NumbersStayAsStoredAndMismatchesFail) {
  // Any-valued maps keep the stored kind visible: 2.5 must come back as a Double.
  std::vector<std::map<std::string, rec::Any>> maps;
  ASSERT_EQ(Decode(rec::Any::Array({CardAny("f", rec::Any(2.5))}), maps), nullptr);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]["cardid"].kind(), rec::Any::Kind::Double);

  Card card;
  EXPECT_NE(Decode(CardAny("f", rec::Any("not a number")), card), nullptr);
  std::vector<Card> list;
  EXPECT_NE(Decode(rec::Any("text"), list), nullptr);
}

TEST(Decode, RecordsDecodeOntoExistingTargets) {
  Card card{std::nullopt, 9};
  // The source has no cardid. Decode moves the target into its holder before reading, so the 9 set
  // above survives.
  ASSERT_EQ(Decode(rec::Any::Object({{"formatid", rec::Any("f")}}), card), nullptr);
  EXPECT_EQ(card.FormatID, "f");
  EXPECT_EQ(card.CardID, 9u);
}

}  // namespace
}  // namespace kova::dal::decoder
