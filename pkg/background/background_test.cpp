#include "pkg/background/background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kova::background {
namespace {

// Functions that wait for each other all run at once: none waits for a free thread.
TEST(Background, EveryFunctionRunsAtOnceAndThreadsAreReused) {
  constexpr int kCount = 32;
  std::latch all_started(kCount);
  std::latch done(kCount);
  for (int i = 0; i < kCount; ++i) {
    Go([&] {
      all_started.arrive_and_wait();
      done.count_down();
    });
  }
  done.wait();

  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int round = 0; round < 50; ++round) {
    std::latch one(1);
    Go([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      one.count_down();
    });
    one.wait();
  }
  EXPECT_LE(ids.size(), static_cast<std::size_t>(kCount)) << "idle threads take new work";
}

// Past the bound a function runs on its caller's thread; the shared threads never pass it.
TEST(Background, RunsOnTheCallerOnceEveryThreadIsBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::size_t given = 0;
  std::size_t done = 0;
  std::set<std::thread::id> ids;
  const auto caller = std::this_thread::get_id();
  auto more = [&] {
    std::lock_guard lock(mu);
    return given <= kMaxThreads && !released;
  };
  while (more()) {
    {
      std::lock_guard lock(mu);
      ++given;
    }
    Go([&] {
      std::unique_lock lock(mu);
      ids.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() == caller) released = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(released) << "the caller ran a function itself";
  released = true;
  cv.notify_all();
  // Every function given has ended, the ones not yet started included, before the locals go.
  cv.wait(lock, [&] { return done == given; });
  EXPECT_TRUE(ids.contains(caller));
  ids.erase(caller);
  EXPECT_LE(ids.size(), kMaxThreads);
}

TEST(Workers, RunInOrderAndSurviveThrows) {
  Workers w("test workers");
  std::mutex mu;
  std::vector<int> seen;
  std::latch done(1);
  w.Post([&] {
    std::lock_guard lock(mu);
    seen.push_back(0);
  });
  ASSERT_EQ(w.Start(1), nullptr);
  w.Post([] { throw std::runtime_error("bad"); });
  for (int i = 1; i <= 3; ++i) {
    w.Post([&, i] {
      std::lock_guard lock(mu);
      seen.push_back(i);
    });
  }
  w.Post([&] { done.count_down(); });
  done.wait();
  w.Stop();
  w.Post([&] { seen.push_back(99); });  // dropped
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Background, AThrowingFunctionLeavesItsThreadServing) {
  std::latch done(1);
  Go([] { throw std::runtime_error("bad"); });
  Go([&] { done.count_down(); });
  done.wait();
}

// Many functions that block: no more than the limit run at once, and every one runs.
TEST(Limited, RunsAtMostItsLimitAtOnce) {
  constexpr int kLimit = 3;
  constexpr int kCount = 40;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool open = false;
  std::vector<int> started;
  std::latch done(kCount);
  {
    Limited limited(kLimit);
    for (int i = 0; i < kCount; ++i) {
      limited.Go([&, i] {
        std::unique_lock lock(mu);
        started.push_back(i);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        lock.unlock();
        done.count_down();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == kLimit; });
    EXPECT_EQ(started.size(), static_cast<std::size_t>(kLimit)) << "the others wait for a free slot";
    open = true;
    cv.notify_all();
  }
  done.wait();
  EXPECT_EQ(most, kLimit);
  std::sort(started.begin(), started.end());
  std::vector<int> all(kCount);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(started, all);
}

// One at a time: in the order given, a throwing function leaving the others to run.
TEST(Limited, OneAtATimeRunsInOrderPastAThrow) {
  Limited limited(1);
  std::vector<int> ran;
  std::latch done(1);
  for (int i = 0; i < 20; ++i) {
    limited.Go([&ran, i] {
      ran.push_back(i);
      if (i == 5) throw std::runtime_error("bad");
    });
  }
  limited.Go([&] { done.count_down(); });
  done.wait();
  std::vector<int> order(20);
  std::iota(order.begin(), order.end(), 0);
  EXPECT_EQ(ran, order);
}

}  // namespace
}  // namespace kova::background
