/*
 * Checks that mocks built from one macro list behave like ordinary gMock mocks. The list is
 * expanded twice, inside the class to declare the methods and at namespace scope to define them.
 * The tests then call the mocks, partly through the base class, and compare results and failure
 * texts.
 */
#include "pkg/shared/mock/mock.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace kova::shared::mock {

// Outside the unnamed namespace, as a double in a header is: the forms a test does not use are
// defined all the same.
class Store {
 public:
  virtual ~Store() = default;
  virtual int Get(const std::string& key) = 0;
  virtual bool Ready() const = 0;
  virtual void Clear() = 0;
  virtual std::size_t Keep(std::unique_ptr<std::string> value) = 0;
};

// The parentheses around arguments and qualifiers keep their commas within one macro argument.
#define KOVA_STORE_MOCKS(M, C)                     \
  M(C, int, Get, (const std::string&), (override)) \
  M(C, bool, Ready, (), (const, override))         \
  M(C, void, Clear, (), (override))                \
  M(C, std::size_t, Keep, (std::unique_ptr<std::string>), (override))

class MockStore : public Store {
 public:
  KOVA_STORE_MOCKS(KOVA_MOCK_DECLARE, MockStore)
};

KOVA_STORE_MOCKS(KOVA_MOCK_DEFINE, MockStore)

namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

TEST(MockTest, ExpectationsMatchArgumentsAndPerformActions) {
  StrictMock<MockStore> m;
  EXPECT_CALL(m, Get("a")).WillOnce(Return(1));
  EXPECT_CALL(m, Get("b")).Times(2).WillRepeatedly(Return(2));
  EXPECT_CALL(m, Ready).WillOnce(Return(true));
  EXPECT_CALL(m, Clear());
  // The argument is move-only, so the action is a lambda that takes it by value.
  EXPECT_CALL(m, Keep(_)).WillOnce([](std::unique_ptr<std::string> v) { return v->size(); });

  Store& s = m;
  EXPECT_EQ(s.Get("a"), 1);
  EXPECT_EQ(s.Get("b"), 2);
  EXPECT_EQ(s.Get("b"), 2);
  EXPECT_TRUE(std::as_const(s).Ready());
  s.Clear();
  EXPECT_EQ(s.Keep(std::make_unique<std::string>("four")), 4u);
}

TEST(MockTest, UninterestingAndUnmatchedCallsAreReportedByName) {
  NiceMock<MockStore> nice;
  ON_CALL(nice, Get(_)).WillByDefault(Return(7));
  EXPECT_EQ(nice.Get("x"), 7);
  // With no action set, gMock returns the default for bool, which is false.
  EXPECT_FALSE(nice.Ready());

  EXPECT_NONFATAL_FAILURE(
      {
        StrictMock<MockStore> strict;
        strict.Clear();
      },
      "Uninteresting mock function call - returning directly.\n    Function call: Clear()");
  // The expected text stops at the opening parenthesis, so the printed argument is not compared.
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMock<MockStore> strict;
        EXPECT_CALL(strict, Get("a")).WillRepeatedly(Return(1));
        strict.Get("b");
      },
      "Unexpected mock function call - returning default value.\n    Function call: Get(");
  // The missing call is noticed when strict is destroyed, so the block must end inside the macro.
  EXPECT_NONFATAL_FAILURE(
      {
        StrictMock<MockStore> strict;
        EXPECT_CALL(strict, Ready).WillOnce(Return(true));
      },
      "Actual function call count doesn't match EXPECT_CALL(strict, Ready)");
}

}  // namespace
}  // namespace kova::shared::mock
