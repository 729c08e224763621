#include "pkg/shared/search/search.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova::shared::search {
namespace {

TEST(Strings, FindsOnlyExactEntriesOfSortedList) {
  const std::vector<std::string> zones = {"Africa/Cairo", "Europe/London", "Europe/Sarajevo", "GMT",
                                          "Pacific/Auckland"};
  struct Case {
    std::string_view x;
    bool found;
  };
  for (const auto& c : std::vector<Case>{{"GMT", true},
                                         {"gmt", false},
                                         {"Africa/Cairo", true},
                                         {"Pacific/Auckland", true},
                                         {"Europe/Londo", false},
                                         {"Zulu", false},
                                         {"", false}}) {
    EXPECT_EQ(Strings(zones, c.x), c.found) << c.x;
  }
}

TEST(Strings, EmptyListHasNothing) {
  EXPECT_FALSE(Strings(std::span<const std::string>(), ""));
  const std::string_view views[] = {"a", "b"};
  EXPECT_TRUE(Strings(views, "b"));
}

}  // namespace
}  // namespace kova::shared::search
