/*
 * Exercises the per-address limits through the lifetime of places: a place counts while its
 * optional holds it, and reset or the end of a scope frees it.
 */
#include "pkg/component/check_in_bounds.h"

#include <gtest/gtest.h>

namespace kova::component {
namespace {

TEST(CheckInBounds, CountsCheckInsUnderWayPerAddress) {
  CheckInBounds b(2, 8);
  auto one = b.Enter("10.0.0.1");
  auto two = b.Enter("10.0.0.1");
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(b.Enter("10.0.0.1"));
  EXPECT_TRUE(b.Enter("10.0.0.2")) << "another address is not held up";
  one.reset();
  EXPECT_TRUE(b.Enter("10.0.0.1")) << "a check-in that ended frees its place";
}

TEST(CheckInBounds, ListsUnprovenRecordsPerAddress) {
  CheckInBounds b(2, 2);
  // Each place goes at the end of its round, but the ID it kept stays listed, so two rounds fill
  // the limit of 2.
  for (const char* id : {"d1", "d2"}) {
    auto place = b.Reserve("10.0.0.1");
    ASSERT_TRUE(place);
    place->Keep(id);
  }
  EXPECT_FALSE(b.Reserve("10.0.0.1"));
  EXPECT_EQ(b.Listed("10.0.0.1"), (std::vector<std::string>{"d1", "d2"}));
  {
    auto unused = b.Reserve("10.0.0.2");
    ASSERT_TRUE(unused);
  }
  EXPECT_TRUE(b.Listed("10.0.0.2").empty()) << "a place not kept lists nothing";

  b.Proven("d1");
  auto again = b.Reserve("10.0.0.1");
  ASSERT_TRUE(again);
  // d2 is listed and one place is reserved, 1 + 1 = 2, so the limit is reached again.
  EXPECT_FALSE(b.Reserve("10.0.0.1")) << "a reserved place counts until it goes";
  again.reset();
  // An empty list says that none are still unproven, which drops d2.
  b.Keep("10.0.0.1", {});
  EXPECT_TRUE(b.Listed("10.0.0.1").empty());
}

TEST(CheckInBounds, TakesTheHostOfAPeerAddress) {
  EXPECT_EQ(HostOf("10.1.2.3:4567"), "10.1.2.3");
  EXPECT_EQ(HostOf("[::1]:80"), "::1");
  EXPECT_EQ(HostOf("host"), "host");
}

}  // namespace
}  // namespace kova::component
