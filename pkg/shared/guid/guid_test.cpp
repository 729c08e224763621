#include "pkg/shared/guid/guid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kova::shared::guid {
namespace {

TEST(New, MakesDistinctOrderedValidIdentifiers) {
  std::string prev = New();
  for (int i = 0; i < 1000; ++i) {
    std::string next = New();
    ASSERT_TRUE(IsValid(next)) << next;
    // Same second and process: the counter orders them, unless it wrapped at 2^24.
    if (next.substr(0, 7) == prev.substr(0, 7) && next.substr(15) != "00000") {
      EXPECT_LT(prev, next);
    }
    EXPECT_NE(prev, next);
    prev = next;
  }
}

TEST(New, SharesMachineAndProcessParts) {
  // Characters 7..13 hold only machine and process bits (bits 35..69).
  std::string a = New(), b = New();
  EXPECT_EQ(a.substr(7, 7), b.substr(7, 7));
  // The last character carries one counter bit and four zero bits.
  EXPECT_TRUE(a.back() == '0' || a.back() == 'g') << a;
}

TEST(New, ConcurrentCallersGetDistinctValues) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 2000; ++i) list.push_back(New());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(IsValid, AcceptsOnlyTwentyAlphabetCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::string good = "c9b0s3r6p8m1a2k4v5t0";
  for (const auto& c : std::vector<Case>{{good, true},
                                         {"00000000000000000000", true},
                                         {good.substr(0, 19), false},
                                         {good + "0", false},
                                         {"", false},
                                         {"c9b0s3r6p8m1a2k4v5tw", false},
                                         {"c9b0s3r6p8m1a2k4v5tx", false},
                                         {"c9b0s3r6p8m1a2k4v5ty", false},
                                         {"c9b0s3r6p8m1a2k4v5tz", false},
                                         {"C9b0s3r6p8m1a2k4v5t0", false},
                                         {"c9b0s3r6p8m1a2k4v5t-", false}}) {
    EXPECT_EQ(IsValid(c.id), c.valid) << c.id;
  }
}

}  // namespace
}  // namespace kova::shared::guid
