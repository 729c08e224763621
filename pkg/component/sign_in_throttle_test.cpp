/*
 * Exercises the back-off with times passed to Begin, so that no test has to sleep. The
 * table-driven test plays a list of steps against a fresh throttle and compares each admission
 * with the expected one; the separate tests cover simultaneous checks, the limit on keys and the
 * parsing of addresses. An attempt counts as a failure when its object is destroyed, so how long
 * each one lives decides what the next call sees.
 */
#include "pkg/component/sign_in_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace kova::component {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = SignInThrottle::Clock;

// One step: at `at` (from the start), `login` from `address` tries and fails or succeeds; `admitted`
// is whether its password gets checked.
struct Step {
  int at_ms;
  std::string login;
  std::string address;
  bool succeeds;
  bool admitted;
};

// A sequence of steps played in order on one throttle. The name becomes part of the test's name,
// so it must be unique and use only letters, digits and underscores.
struct Case {
  std::string name;
  std::vector<Step> steps;
};

class Throttle : public ::testing::TestWithParam<Case> {};

TEST_P(Throttle, SlowsRepeatedFailures) {
  SignInThrottle::Settings s;
  s.free = 3;
  s.first = seconds(1);
  s.most = seconds(4);
  s.forget = seconds(60);
  SignInThrottle throttle(s);
  // A fixed start later than the clock's epoch, which is the `open` time of a new entry, so an
  // unknown key is never refused for being too early.
  const auto start = Clock::time_point{} + std::chrono::hours(1);
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& step = GetParam().steps[i];
    // Lives for one pass of the loop: its destructor records the outcome before the next step
    // begins, as a failure unless Succeeded was called.
    auto attempt = throttle.Begin(step.login, step.address, start + milliseconds(step.at_ms));
    EXPECT_EQ(attempt.has_value(), step.admitted) << "step " << i;
    if (attempt && step.succeeds) attempt->Succeeded();
  }
}

// With the default spacing all `n` failures fall on the same instant. Each is expected to be
// admitted, so `n` must not exceed the free failures unless the spacing covers the waits.
std::vector<Step> Failures(int n, const std::string& login, const std::string& address, int every_ms = 0) {
  std::vector<Step> out;
  for (int i = 0; i < n; ++i) out.push_back({i * every_ms, login, address, false, true});
  return out;
}

std::vector<Step> Then(std::vector<Step> steps, std::vector<Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

// In the doubling case the third failure, at 0, closes the login until 1000 ms. The fourth, at
// 1000, waits 2 s and opens at 3000; the fifth, at 3000, waits 4 s and opens at 7000; the sixth is
// held at 4 s and opens at 11000. The forgetting case tries twice at 61000: had the old failures
// still counted, the first try would be the fourth failure and the second would be refused.
INSTANTIATE_TEST_SUITE_P(
    SignIn, Throttle,
    ::testing::Values(Case{"free_failures_are_checked", Failures(3, "admin", "10.0.0.1")},
                      Case{"then_the_next_waits_a_second",
                           Then(Failures(3, "admin", "10.0.0.1"),
                                {{500, "admin", "10.0.0.1", false, false}, {1000, "admin", "10.0.0.1", false, true}})},
                      Case{"each_failure_doubles_the_wait_up_to_the_most",
                           Then(Failures(3, "admin", "10.0.0.1"), {{1000, "admin", "10.0.0.1", false, true},
                                                                   {2900, "admin", "10.0.0.1", false, false},
                                                                   {3000, "admin", "10.0.0.1", false, true},
                                                                   {6900, "admin", "10.0.0.1", false, false},
                                                                   {7000, "admin", "10.0.0.1", false, true},
                                                                   {10900, "admin", "10.0.0.1", false, false},
                                                                   {11000, "admin", "10.0.0.1", false, true}})},
                      Case{"refused_attempts_do_not_extend_the_wait",
                           Then(Failures(3, "admin", "10.0.0.1"), {{100, "admin", "10.0.0.1", false, false},
                                                                   {900, "admin", "10.0.0.1", false, false},
                                                                   {1000, "admin", "10.0.0.1", true, true}})},
                      Case{"a_login_failing_from_elsewhere_waits_everywhere",
                           Then(Failures(3, "admin", "10.0.0.1"),
                                {{100, "admin", "10.0.0.2", true, false}, {1000, "admin", "10.0.0.2", true, true}})},
                      Case{"an_address_failing_with_many_logins_waits",
                           Then(Then(Failures(1, "a", "10.0.0.1"), Failures(1, "b", "10.0.0.1")),
                                {{0, "c", "10.0.0.1", false, true},
                                 {10, "d", "10.0.0.1", false, false},
                                 {10, "e", "10.0.0.2", false, true}})},
                      Case{"a_success_clears_the_failures",
                           Then(Failures(2, "admin", "10.0.0.1"), {{0, "admin", "10.0.0.1", true, true},
                                                                   {0, "admin", "10.0.0.1", false, true},
                                                                   {0, "admin", "10.0.0.1", false, true},
                                                                   {0, "admin", "10.0.0.1", false, true},
                                                                   {0, "admin", "10.0.0.1", false, false}})},
                      Case{"failures_are_forgotten",
                           Then(Failures(3, "admin", "10.0.0.1"), {{61000, "admin", "10.0.0.1", false, true},
                                                                   {61000, "admin", "10.0.0.1", false, true}})}),
    [](const auto& info) { return info.param.name; });

TEST(SignInThrottle, ChecksFewAttemptsOfOneAddressAtATime) {
  SignInThrottle::Settings s;
  s.concurrent = 2;
  SignInThrottle throttle(s);
  auto a = throttle.Begin("admin", "10.0.0.1");
  auto b = throttle.Begin("admin", "10.0.0.1");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(throttle.Begin("other", "10.0.0.1")) << "a flood from one address waits for its checks";
  EXPECT_TRUE(throttle.Begin("admin", "10.0.0.2")) << "other addresses are not held up";
  // Marking the outcome frees nothing yet; the reset destroys the attempt, which takes the address
  // from two running checks to one and lets the next attempt in.
  a->Succeeded();
  a.reset();
  EXPECT_TRUE(throttle.Begin("admin", "10.0.0.1"));
}

TEST(SignInThrottle, KeepsABoundedNumberOfKeys) {
  SignInThrottle::Settings s;
  s.free = 1;
  s.keys = 10;
  SignInThrottle throttle(s);
  auto now = Clock::now();
  // The returned attempt is a temporary, destroyed at the end of this statement, so it has already
  // failed when the next line runs.
  EXPECT_TRUE(throttle.Begin("first", "10.0.0.1", now));
  EXPECT_FALSE(throttle.Begin("first", "10.0.0.1", now)) << "one failure closes it for a second";
  // Each pass adds a new login and a new address, each a little later than the last, so the two
  // keys of "first" are the stalest and go once ten are held.
  for (int i = 1; i <= 1000; ++i) {
    auto at = now + std::chrono::microseconds(i);
    EXPECT_TRUE(throttle.Begin("login" + std::to_string(i), "10.0." + std::to_string(i), at)) << i;
  }
  EXPECT_TRUE(throttle.Begin("first", "10.0.0.1", now + milliseconds(2))) << "the stalest keys were let go";
}

TEST(SignInThrottle, AddressHosts) {
  EXPECT_EQ(AddressHost("10.0.0.1:5123"), "10.0.0.1");
  EXPECT_EQ(AddressHost("[::1]:5123"), "::1");
  EXPECT_EQ(AddressHost("::1"), "::1");
  EXPECT_EQ(AddressHost("host"), "host");
}

}  // namespace
}  // namespace kova::component
