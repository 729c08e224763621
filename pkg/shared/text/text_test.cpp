#include "pkg/shared/text/text.h"

#include <gtest/gtest.h>

namespace kova::shared::text {
namespace {

TEST(Text, LowerEqualFoldTrim) {
  EXPECT_EQ(Lower("Content-Type: ÄB"), "content-type: Äb");  // bytes past ASCII stay
  EXPECT_TRUE(EqualFold("Multipart/Form-Data", "multipart/form-data"));
  EXPECT_FALSE(EqualFold("form-data", "form-dat"));
  EXPECT_FALSE(EqualFold("[", "{"));  // not letters: no case to ignore
  EXPECT_EQ(Trim(" \t a b\t "), "a b");
  EXPECT_EQ(Trim("\r\nx\r\n"), "\r\nx\r\n");  // line ends are not blanks
  EXPECT_EQ(Trim(" \t "), "");
}

}  // namespace
}  // namespace kova::shared::text
