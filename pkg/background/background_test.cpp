#include "pkg/background/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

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
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
      one.count_down();
    });
    one.wait();
  }
  EXPECT_LE(ids.size(), static_cast<std::size_t>(kCount)) << "idle threads take new work";
}

TEST(Background, AThrowingFunctionLeavesItsThreadServing) {
  std::latch done(1);
  Go([] { throw std::runtime_error("bad"); });
  Go([&] { done.count_down(); });
  done.wait();
}

}  // namespace
}  // namespace kova::background
