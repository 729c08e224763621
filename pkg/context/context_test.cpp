/*
 * These tests cover ending, deadlines, waiting, callbacks and values through the public interface,
 * using real clocks and threads. Short timeouts of tens of milliseconds are meant to expire, while
 * those of an hour are there to be beaten by something else. Waits that should succeed get a
 * generous 10 s limit, which bounds a failure without slowing a pass.
 */
#include "pkg/context/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova::context {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), Reason::None);
  EXPECT_EQ(bg.Error(), nullptr);
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Remaining());
  EXPECT_FALSE(bg.Wait(5ms));
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // With its own deadline an hour off, the grandchild can end here just through its link to the
  // child.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err(), Reason::Canceled);
  EXPECT_EQ(grandchild.Err(), Reason::Canceled);
  EXPECT_EQ(errors::Text(grandchild.Error()), kCanceledText);
  cancel_parent();
  // The second call finds a reason already stored and returns early.
  cancel_parent();
  EXPECT_EQ(parent.Err(), Reason::Canceled);
  EXPECT_EQ(child.Err(), Reason::Canceled);
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The parent's stop has been requested, so the link fires while the child is being built and
  // hands over Canceled long before the hour.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Err(), Reason::Canceled);
}

TEST(ContextTest, DeadlineExpiry) {
  struct Case {
    const char* name;
    Clock::duration parent_timeout;
    Clock::duration child_timeout;
    Reason child_after_wait;
  } cases[] = {
      {"own deadline", 1h, 20ms, Reason::DeadlineExceeded},
      {"parent deadline first", 20ms, 1h, Reason::DeadlineExceeded},
      {"already passed", 1h, -1s, Reason::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto [parent, cancel_parent] = WithTimeout(Background(), c.parent_timeout);
    auto [child, cancel_child] = WithTimeout(parent, c.child_timeout);
    ASSERT_TRUE(child.Deadline()) << c.name;
    // Holds in all three cases: 20 ms against 1 h, 1 h cut down to the parent's 20 ms, and one
    // second in the past, which ends the child during derivation.
    EXPECT_LE(*child.Deadline(), *parent.Deadline()) << c.name;
    EXPECT_TRUE(child.Wait(10s)) << c.name;
    EXPECT_EQ(child.Err(), c.child_after_wait) << c.name;
    EXPECT_EQ(errors::Text(child.Error()), kDeadlineExceededText) << c.name;
    EXPECT_EQ(child.Remaining(), 0ms) << c.name;
  }
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  cancel();
  // Sleeps past the 30 ms deadline, whose timer entry survives the cancel, to show that the late
  // expiry doesn't replace the reason.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ctx.Err(), Reason::Canceled);
}

TEST(ContextTest, RemainingCountsDown) {
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto left = ctx.Remaining();
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 9s);
  EXPECT_LE(*left, 10s);
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx.Wait(10s));
  t.join();
  EXPECT_FALSE(WithCancel(Background()).first.Wait(1ms));
}

TEST(ContextTest, OnCancelCallbacks) {
  // Atomic because the callback at the deadline runs on the timer thread.
  std::atomic<int> calls = 0;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto kept = ctx.OnCancel([&] { ++calls; });
  {
    auto dropped = ctx.OnCancel([&] { calls += 100; });
  }
  ASSERT_TRUE(ctx.Wait(10s));
  // Wait can return by the clock before the timer thread has run the callbacks, so the count is
  // polled for about half a second.
  for (int i = 0; i < 500 && calls == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls, 1);
  // The context has ended and its callbacks have begun, so this one runs inside the call and the
  // count goes from 1 to 11 without waiting.
  auto late = ctx.OnCancel([&] { calls += 10; });
  EXPECT_EQ(calls, 11);
  cancel();
  EXPECT_EQ(calls, 11);
}

TEST(ContextTest, ManyChildrenComeAndGoConcurrently) {
  auto [root, cancel_root] = WithCancel(Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, root = root] {
      for (int i = 0; i < 500; ++i) {
        // Odd rounds expire after 1 ms and even ones are destroyed long before their hour, so
        // removal from the timer, expiry and cancelling race across 8 × 500 contexts.
        auto [child, cancel] = WithTimeout(root, i % 2 ? 1ms : 1h);
        if (i % 3 == 0) cancel();
      }
      // If the root has ended by now, this child starts ended and Wait returns at once; either way
      // the thread counts itself.
      auto [last, cancel] = WithCancel(root);
      if (last.Wait(10s)) ++ended;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended, 8);
}

TEST(ContextTest, ValuesReachDerivedContextsAndEndWithTheParent) {
  auto base = WithValue(Background(), "user", std::string("ann"));
  auto [child, cancel] = WithCancel(base);
  // Shares the child's state and puts a nearer node in front of "ann", so it reads "bob" yet ends
  // when the child is cancelled.
  auto shadowed = WithValue(child, "user", std::string("bob"));
  ASSERT_NE(ValueOf<std::string>(child, "user"), nullptr);
  EXPECT_EQ(*ValueOf<std::string>(child, "user"), "ann");
  EXPECT_EQ(*ValueOf<std::string>(shadowed, "user"), "bob");
  EXPECT_EQ(*ValueOf<std::string>(base, "user"), "ann");
  // The key exists but holds a string, so the cast to int gives null.
  EXPECT_EQ(ValueOf<int>(child, "user"), nullptr);
  EXPECT_EQ(Background().Value("user"), nullptr);
  cancel();
  EXPECT_TRUE(shadowed.Done());
  EXPECT_FALSE(base.Done());
}

TEST(ContextTest, BookkeepingOutlivesItsParentWithinItsOwnBound) {
  auto [job, cancel] = WithTimeout(WithValue(Background(), "user", std::string("ann")), 1h);
  cancel();
  ASSERT_TRUE(job.Done());
  auto fresh = Bookkeeping(job, 200ms);
  EXPECT_FALSE(fresh.Done()) << "an ended parent does not end it";
  ASSERT_NE(ValueOf<std::string>(fresh, "user"), nullptr);
  EXPECT_EQ(*ValueOf<std::string>(fresh, "user"), "ann");
  ASSERT_TRUE(fresh.Remaining());
  EXPECT_LE(*fresh.Remaining(), 200ms);
  // Nothing else can end this context, so the wait lasts until its own 200 ms run out.
  fresh.Wait();
  EXPECT_EQ(fresh.Err(), Reason::DeadlineExceeded);
  EXPECT_LE(*Bookkeeping(Background()).Remaining(), kBookkeepingTimeout);
}

}  // namespace
}  // namespace kova::context
