/*
 * Pins the exact text of numbers, times and joined strings, with cases placed where the form
 * changes.
 */
#include "pkg/component/common/format.h"

#include <gtest/gtest.h>

namespace kova::component::common {
namespace {

TEST(FormatTest, NumbersInTheShortestForm) {
  // Both switches to the exponent form are bracketed: 123456 (exponent 5) stays plain and 1e6 does
  // not; 0.0001 (exponent -4) stays plain and 1e-5 does not.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {0.5, "0.5"},       {0.95, "0.95"},     {100, "100"},
      {123456, "123456"}, {1e6, "1e+06"},     {1.5e6, "1.5e+06"}, {12345678, "1.2345678e+07"},
      {1e-5, "1e-05"},    {0.0001, "0.0001"}, {-36.6, "-36.6"},   {1e21, "1e+21"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(FormatNumber(v), text) << v;
}

TEST(FormatTest, TimesInUtc) {
  auto t = *shared::record::ParseTime("2021-03-04T10:20:30.5Z");
  EXPECT_EQ(FormatTime(t), "2021-03-04 10:20:30.5 +0000 UTC");
  // 13:20:30 at +03:00 is 10:20:30 in UTC, and without a fraction the dot goes too.
  EXPECT_EQ(FormatTime(*shared::record::ParseTime("2021-03-04T13:20:30+03:00")), "2021-03-04 10:20:30 +0000 UTC");
  EXPECT_EQ(FormatTime(*shared::record::ParseTime("2021-03-04T10:20:30.120Z")), "2021-03-04 10:20:30.12 +0000 UTC");
  EXPECT_EQ(FormatTime(shared::record::Time{}), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(FormatTest, Concatenate) {
  EXPECT_EQ(ConcatenateStrings("Ann", "Lee", " "), "Ann Lee");
  EXPECT_EQ(ConcatenateStrings("", "Lee", " "), "Lee");
  EXPECT_EQ(ConcatenateStrings("Ann", "", " "), "Ann");
  EXPECT_EQ(ConcatenateStrings("", "", " "), "");
}

}  // namespace
}  // namespace kova::component::common
