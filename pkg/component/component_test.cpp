/*
 * Tests password hashing, the hashing pool, reset tokens and the built-in defaults through their
 * public functions, without a storage. The pool test is the delicate one: it steers three callers
 * with a mutex, a condition variable and the pool's own queue count, so the order of its steps is
 * part of the test.
 */
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/component/auth.h"
#include "pkg/component/reset_password.h"
#include "pkg/component/startup.h"

namespace kova::component {
namespace {

TEST(PasswordHasherTest, HashesWithTheCostAndChecks) {
  // A low cost keeps the test quick, since bcrypt's work doubles with each step of the cost.
  PasswordHasher hasher(4);
  auto a = hasher.HashPassword("qelvo");
  auto b = hasher.HashPassword("qelvo");
  ASSERT_TRUE(a.ok()) << errors::Text(a.err());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->substr(0, 7), "$2a$04$");
  // A bcrypt hash is 60 characters: 7 for the prefix and cost, 22 for the salt and 31 for the
  // digest.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b) << "every hash has its own salt";
  EXPECT_TRUE(hasher.IsPasswordMatched("qelvo", *a));
  EXPECT_TRUE(hasher.IsPasswordMatched("qelvo", *b));
  for (const char* wrong : {"", "qelvO", "qelvo "}) EXPECT_FALSE(hasher.IsPasswordMatched(wrong, *a)) << wrong;
  // Malformed stored hashes must come back as a plain mismatch.
  for (const char* bad : {"", "qelvo", "$1$abc$def", "$2b$04$short"}) {
    EXPECT_FALSE(hasher.IsPasswordMatched("qelvo", bad)) << bad;
  }
}

TEST(PasswordHasherTest, VerifiesEveryBcryptPrefix) {
  PasswordHasher hasher(4);
  for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
    // The three prefixes share the same cost, salt and digest, so the test shows that the prefix
    // does not change the outcome.
    std::string hash = std::string(prefix) + "05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    EXPECT_TRUE(hasher.IsPasswordMatched("U*U", hash)) << prefix;
    EXPECT_FALSE(hasher.IsPasswordMatched("U*V", hash)) << prefix;
  }
}

TEST(PasswordHasherTest, ACostBelowTheMinimumMeansTenOneAboveIsRefused) {
  auto low = PasswordHasher(3).HashPassword("x");
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->substr(0, 7), "$2a$10$");
  // bcrypt's highest cost is 31, so 32 gives an error instead of falling back to 10 as a low cost
  // does.
  EXPECT_FALSE(PasswordHasher(32).HashPassword("x").ok());
}

// A hashing pool of one thread and one place: while a job runs and another waits, a third is
// refused at once; the refused caller gets its thread back without the job ever running.
TEST(HashingPoolTest, RunsOnItsOwnThreadsAndRefusesBeyondItsPlaces) {
  HashingPool pool(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int started = 0;
  std::set<std::thread::id> ran_on;
  // Keeps its pool thread busy until release is set. Waiting on cv gives up mu meanwhile, so the
  // test thread can read started and set release.
  auto job = [&] {
    std::unique_lock lock(mu);
    ran_on.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread first([&] { EXPECT_TRUE(pool.Run(job)); });
  {
    // The first job must be running before the second is handed in; otherwise it could still
    // occupy the one waiting place and the second would be refused.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 1; });
  }
  // Once Queued() reaches 1 this job holds the waiting place, and from then on the third call has
  // nowhere to go.
  std::thread second([&] { EXPECT_TRUE(pool.Run(job)); });
  while (pool.Queued() < 1) std::this_thread::yield();
  bool third_ran = false;
  EXPECT_FALSE(pool.Run([&] { third_ran = true; }));
  EXPECT_FALSE(third_ran);
  {
    // Set under mu so that a job cannot miss the change between testing release and going to
    // sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Both callers are joined before started and ran_on are read without the lock.
  first.join();
  second.join();
  EXPECT_EQ(started, 2);
  // One thread id for two jobs shows that the second ran on the same pool thread, after the first.
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_FALSE(ran_on.contains(std::this_thread::get_id()));
}

TEST(ResetTokenTest, TokensAreFreshAndFromTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto t = NewResetToken();
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), kResetTokenLength);
    for (char c : *t) {
      EXPECT_NE(kResetTokenAlphabet.find(c), std::string_view::npos) << *t;
      chars.insert(c);
    }
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 200u);
  // This rests on chance: with 200 tokens a character is very unlikely to be left out, but a
  // shorter loop would make a random miss more likely.
  EXPECT_EQ(chars.size(), kResetTokenAlphabet.size()) << "every character of the alphabet is drawn";
}

TEST(ResetTokenTest, Matching) {
  struct Case {
    std::string stored;
    std::string given;
    bool match;
  };
  const Case cases[] = {
      {"0123456789abcdefghij", "0123456789abcdefghij", true},
      {"0123456789abcdefghij", "0123456789abcdefghik", false},
      {"0123456789abcdefghij", "0123456789abcdefghi", false},
      {"0123456789abcdefghij", "", false},
      {"", "", false},
  };
  // The cases cover a changed last character, a token one character short and an empty one. An
  // empty stored token matches nothing, not even an empty input.
  for (const Case& c : cases) EXPECT_EQ(ResetTokenMatches(c.stored, c.given), c.match) << c.stored << "/" << c.given;
  EXPECT_EQ(ResetPasswordAddress("5000"), "http://localhost:5000/#/resetPassword/");
  EXPECT_EQ(ResetPasswordAddress("7100"), "http://localhost:7100/#/resetPassword/");
}

TEST(DefaultsTest, WiegandFormatsAndOutputSettings) {
  const auto& formats = DefaultWiegandFormats();
  ASSERT_EQ(formats.size(), 5u);
  for (const auto& f : formats) {
    // The sum may reach TotalBits + 1, which is a field ending on the last bit when positions
    // count from 1: in 26 bits, start 10 and length 17 give 27.
    EXPECT_LE(f.CardIDStart + f.CardIDLen, f.TotalBits + 1) << f.Name;
    EXPECT_LE(f.FacilityCodeStart + f.FacilityCodeLen, f.CardIDStart + 1) << f.Name;
    for (const auto& p : f.ParityChecks) {
      EXPECT_LE(p.ParityBit, f.TotalBits) << f.Name;
      // The mask must fit in the format's own bits. The 64-bit 1 matters because shifting a 32-bit
      // one by a larger TotalBits would be undefined.
      EXPECT_LT(p.ParityMask, std::uint64_t{1} << f.TotalBits) << f.Name;
    }
  }
  // These masks need more than 32 bits, so narrowing them anywhere on the way would change the
  // value.
  EXPECT_EQ(formats[2].ParityChecks[1].ParityMask, 15952735670u);
  EXPECT_EQ(formats[4].ParityChecks[1].ParityMask, 100526777396662u);
  EXPECT_EQ(formats[4].ParityChecks[2].ParityMask, 7539508304749u);

  auto out = DefaultWiegandOutSettings("id26");
  EXPECT_EQ(out.FormatID, "id26");
  EXPECT_EQ(out.DefaultFacilityCode, 1u);
  EXPECT_EQ(out.Recognized.Action, "NormalWiegandOut");
  for (const std::string* action : {&out.NotIdentified.Action, &out.NotVerified.Action, &out.CardNotFound.Action,
                                    &out.EgressRex.Action, &out.AllowAccess.Action}) {
    EXPECT_EQ(*action, "NoWiegandOut");
  }
  auto fields = DefaultUserFieldsSettings();
  EXPECT_EQ(fields.UserDefined1.Name, "User Defined 1");
  EXPECT_EQ(fields.UserDefined5.Name, "User Defined 5");
  EXPECT_FALSE(fields.UserDefined3.IsEnabled);
}

}  // namespace
}  // namespace kova::component
