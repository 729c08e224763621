/*
 * Checks which pairs of values `Compare` counts as equal and how the verdict builds up over
 * several pairs, then the text tests `Has`, `One` and `Contains`. The two small records stand for
 * the two outcomes a record type can have: one made only of comparable fields, one ruled out by a
 * list.
 */
#include "pkg/comparer/comparer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

namespace kova::comparer {
namespace {

namespace record = shared::record;

// Every field is comparable, so two of these are compared by value, the optional included.
struct Plain {
  std::string Name;
  std::optional<std::uint64_t> Number;
  static constexpr auto fields = record::Fields(record::F<&Plain::Name>("name"), record::F<&Plain::Number>("number"));
};

// The vector field makes the whole type not comparable, so even two equal instances count as
// different.
struct WithList {
  std::vector<int> Items;
  static constexpr auto fields = record::Fields(record::F<&WithList::Items>("items"));
};

// `Compare` records a result only while `Result` is still true. `comparer::Record` simply assigns,
// so without that guard the equal pairs at the end would turn the verdict back to true.
TEST(Compare, AccumulatesAndStaysFalse) {
  comparer c;
  c.Compare(std::string("a"), std::string("a"));
  EXPECT_TRUE(c.Result());
  c.Compare(1, 2);
  EXPECT_FALSE(c.Result());
  c.Compare(std::string("a"), std::string("a"));
  c.Compare(true, true);
  EXPECT_FALSE(c.Result());
}

TEST(Compare, PairsByKind) {
  // `x` and `y` hold equal texts at different addresses, so the pointer cases show that the values
  // pointed to are compared, not the addresses.
  std::string x = "x", y = "x", z = "z";
  std::vector<int> list = {1, 2};
  std::map<std::string, int> map = {{"a", 1}};
  Plain p1{"n", 5}, p2{"n", 5}, p3{"n", std::nullopt};
  struct Case {
    const char* what;
    std::function<void(Comparer&)> feed;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"equal texts", [&](Comparer& c) { c.Compare(x, y); }, true},
      {"unequal texts", [&](Comparer& c) { c.Compare(x, z); }, false},
      {"equal doubles", [](Comparer& c) { c.Compare(1.5, 1.5); }, true},
      {"different types", [](Comparer& c) { c.Compare(1, std::int64_t{1}); }, false},
      {"both absent", [](Comparer& c) { c.Compare(nullptr, nullptr); }, true},
      {"one absent", [&](Comparer& c) { c.Compare(nullptr, &x); }, false},
      {"null pointers",
       [](Comparer& c) { c.Compare(static_cast<std::string*>(nullptr), static_cast<std::string*>(nullptr)); }, true},
      {"one null pointer", [&](Comparer& c) { c.Compare(&x, static_cast<std::string*>(nullptr)); }, false},
      {"pointers to equal values", [&](Comparer& c) { c.Compare(&x, &y); }, true},
      {"pointers to unequal values", [&](Comparer& c) { c.Compare(&x, &z); }, false},
      {"equal optionals", [](Comparer& c) { c.Compare(std::optional<int>(3), std::optional<int>(3)); }, true},
      {"empty and set optional", [](Comparer& c) { c.Compare(std::optional<int>(), std::optional<int>(3)); }, false},
      {"equal lists", [&](Comparer& c) { c.Compare(list, list); }, false},
      {"equal maps", [&](Comparer& c) { c.Compare(map, map); }, false},
      {"equal records", [&](Comparer& c) { c.Compare(p1, p2); }, true},
      {"records differing in an optional", [&](Comparer& c) { c.Compare(p1, p3); }, false},
      {"record holding a list", [](Comparer& c) { c.Compare(WithList{{1}}, WithList{{1}}); }, false},
  };
  // Each case needs its own comparer, because one unequal pair would keep the verdict false for
  // the cases after it.
  for (const auto& tc : cases) {
    comparer c;
    tc.feed(c);
    EXPECT_EQ(c.Result(), tc.equal) << tc.what;
  }
}

// With no arguments both tests give false: the `||` fold in `One` is false over nothing, while the
// `&&` fold in `Has` would be true and needs its count check.
TEST(TextTests, HasOneAndAny) {
  comparer c;
  EXPECT_FALSE(c.One("", "", ""));
  EXPECT_TRUE(c.One("", "x"));
  EXPECT_FALSE(c.One());
  EXPECT_FALSE(c.Has("", "x"));
  EXPECT_TRUE(c.Has("a", std::string("b")));
  EXPECT_FALSE(c.Has());

  auto users = c.Contains("/api/users");
  // The first text is longer than the held one and is not found; the second matches inside it.
  EXPECT_TRUE(users.Any("/api/users/import", "/users"));
  EXPECT_FALSE(users.Any("/api/users/import"));
  EXPECT_FALSE(users.Any());
  // An empty text is found at position 0 of any text.
  EXPECT_TRUE(users.Any(""));
}

}  // namespace
}  // namespace kova::comparer
