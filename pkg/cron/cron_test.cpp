/*
 * These tests run the real scheduler with short periods and check both how often jobs ran and what
 * a recording logger captured. Progress is awaited by polling, and exact counts are compared after
 * Stop has joined the loops, when nothing can change them any more. Hour-long periods serve as
 * targets that don't tick during a test. The last test checks the tick text under a fixed time
 * zone.
 */
#include "pkg/cron/cron.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/logger/testing.h"

namespace kova::cron {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using logger::RecordingLogger;

bool Eventually(const std::function<bool()>& cond) {
  // Allows about 10 s in all, 2000 polls of 5 ms, and looks once more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

struct Counter {
  std::atomic<int> runs = 0;
  Job job(const errors::error& result = nullptr) {
    // The job points back at this counter, a local of the test body, while the scheduler belongs
    // to the fixture and lives longer. Stop must therefore join the loops before the test returns.
    return [this, result](const context::Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      EXPECT_FALSE(ctx.Deadline());
      ++runs;
      return result;
    };
  }
};

class CronTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  // Initialised from log_, which has to be declared first.
  SchedulerPtr cron_ = New(log_);
};

TEST_F(CronTest, AddTargetLeavesOutBadTargetsAndServesTheRest) {
  Counter good;
  cron_->AddTarget({Target("zero", good.job(), 0ms), Target("nojob", nullptr, 10ms),
                    Target("negative", good.job(), -5ms), Target("good", good.job(), 10ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  EXPECT_TRUE(Eventually([&] { return good.runs >= 3; }));
  cron_->Stop();
  EXPECT_EQ(log_->Messages(Level::Error),
            (std::vector<std::string>{"Target { zero } have non-positive duration or nil target job",
                                      "Target { nojob } have non-positive duration or nil target job",
                                      "Target { negative } have non-positive duration or nil target job"}));
  // The period is logged in whole seconds, so 10 ms shows as 0.
  EXPECT_EQ(log_->Count(Level::Debug, "Scheduler serve target { good } with duration { 0 } sec"), 1u);
  // The tick line is written before the job runs, so three counted runs guarantee at least three
  // lines.
  EXPECT_GE(log_->Count(Level::Debug, "New tick { good } at [ "), 3u);
  EXPECT_EQ(log_->Count(Level::Debug, "Scheduler serve target { zero }"), 0u);
}

TEST_F(CronTest, FailingJobLogsEveryTickAndGoesOn) {
  Counter failing;
  cron_->AddTarget({Target("bad", failing.job(errors::New("boom")), 10ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  EXPECT_TRUE(Eventually([&] { return failing.runs >= 3; }));
  cron_->Stop();
  auto errors = log_->Messages(Level::Error);
  // The counts match exactly because Stop lets a job in progress finish and log its error before
  // joining.
  EXPECT_EQ(static_cast<int>(errors.size()), failing.runs.load());
  for (const auto& e : errors) EXPECT_EQ(e, "target.jobboom");
}

TEST_F(CronTest, ThrowingJobIsLoggedLikeAFailure) {
  std::atomic<int> runs = 0;
  cron_->AddTarget({Target(
      "throws",
      [&](const context::Context&) -> errors::error {
        ++runs;
        throw std::runtime_error("bad");
      },
      10ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  EXPECT_TRUE(Eventually([&] { return runs >= 2; }));
  cron_->Stop();
  EXPECT_GE(log_->Count(Level::Error, "target.jobbad"), 2u);
}

TEST_F(CronTest, SlowJobRunsNeverOverlapAndMissedTicksCollapse) {
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> runs = 0;
  std::chrono::steady_clock::time_point slow_ended, twelfth;  // read once Stop has joined the job
  cron_->AddTarget({Target(
      "slow",
      [&](const context::Context&) -> errors::error {
        // Goes above 1 if a second run enters before the first has left.
        if (++inside > 1) ++overlaps;
        int run = ++runs;
        if (run == 1) {
          std::this_thread::sleep_for(100ms);  // twenty ticks pass meanwhile
          slow_ended = std::chrono::steady_clock::now();
        }
        if (run == 12) twelfth = std::chrono::steady_clock::now();
        --inside;
        return nullptr;
      },
      5ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return runs >= 12; }));
  cron_->Stop();
  EXPECT_EQ(overlaps, 0);
  // The missed ticks give one run, not twenty at once: the ten after it keep to the period.
  EXPECT_GE(twelfth - slow_ended, 9 * 5ms);
}

TEST_F(CronTest, FirstTickIsOnePeriodAfterRegistration) {
  std::atomic<bool> ran = false;
  cron_->AddTarget({Target(
      "early",
      [&](const context::Context&) -> errors::error {
        ran = true;
        return nullptr;
      },
      300ms)});
  // Registration set the first tick at 300 ms, so by 350 ms it is overdue and the job runs as soon
  // as the loop starts. Had the period been counted from Start, the check below would see at least
  // 300 ms.
  std::this_thread::sleep_for(350ms);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(cron_->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms) << "the period had passed before the start";
  cron_->Stop();
}

TEST_F(CronTest, RestartChangesThePeriod) {
  Counter c;
  Counter other;
  cron_->AddTarget({Target("heartbeat", c.job(), 1h), Target("other", other.job(), 1h)});
  ASSERT_EQ(cron_->Start(), nullptr);
  // The first tick was an hour away, so the runs counted next can come just from the new period.
  cron_->Restart("heartbeat", 10ms);
  EXPECT_TRUE(Eventually([&] { return c.runs >= 3; }));
  cron_->Restart("heartbeat", 1h);
  // Restart has joined the 10 ms loop by now, so the count is stable and the next tick is an hour
  // off.
  int after = c.runs;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.runs, after);
  cron_->Stop();
  EXPECT_EQ(log_->Count(Level::Debug, "Stop targets execution..."), 2u);
  EXPECT_EQ(log_->Count(Level::Debug, "Stop target { heartbeat }"), 2u);
  EXPECT_EQ(log_->Count(Level::Debug, "Start target { heartbeat }"), 2u);
  // One line comes from Start and one from the second Restart; the one in between was served with
  // 10 ms.
  EXPECT_EQ(log_->Count(Level::Debug, "Scheduler serve target { heartbeat } with duration { 3600 } sec"), 2u);
}

TEST_F(CronTest, RestartOfUnknownNameOnlyLogs) {
  Counter c;
  cron_->AddTarget({Target("heartbeat", c.job(), 10ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  // Drops the lines from registration and start so that the entries below belong to the Restart
  // call, apart from the loop's own.
  log_->Clear();
  cron_->Restart("nope", 10ms);
  // The running target's loop logs its start and ticks meanwhile; only Restart's lines count.
  auto entries = log_->Entries();
  std::erase_if(entries, [](const auto& e) {
    return e.message.starts_with("New tick") || e.message.starts_with("Scheduler serve");
  });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "Stop targets execution...");
  EXPECT_EQ(entries[1].message, "Target name: { nope } not exist");
  EXPECT_EQ(entries[1].level, Level::Debug);
  // The failed lookup leaves the existing loop untouched.
  EXPECT_TRUE(Eventually([&] { return c.runs >= 2; }));
  cron_->Stop();
}

TEST_F(CronTest, StopWaitsForJobInProgress) {
  std::atomic<bool> in_job = false;
  std::atomic<bool> finished = false;
  Counter quick;
  cron_->AddTarget({Target(
                        "busy",
                        [&](const context::Context&) -> errors::error {
                          in_job = true;
                          std::this_thread::sleep_for(100ms);
                          finished = true;
                          return nullptr;
                        },
                        5ms),
                    Target("quick", quick.job(), 5ms)});
  ASSERT_EQ(cron_->Start(), nullptr);
  ASSERT_TRUE(Eventually([&] { return in_job.load(); }));
  // Called while the busy job is in its 100 ms sleep, so the flag checked next is set just if Stop
  // waited. Targets are halted in name order, so "quick" may go on ticking until "busy" has ended.
  cron_->Stop();
  EXPECT_TRUE(finished);
  // Read after Stop has returned, when both loops are joined; six periods of sleep then add no
  // run.
  int runs = quick.runs;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(quick.runs, runs);
  EXPECT_EQ(log_->Count(Level::Debug, "Stop tick { busy }"), 1u);
  EXPECT_EQ(log_->Count(Level::Debug, "Stop tick { quick }"), 1u);
  EXPECT_EQ(log_->Messages(Level::Debug).back(), "Tickers was stooped");
}

TEST_F(CronTest, StopWithoutStartAndRestartAfterStopDoNotHang) {
  Counter c;
  cron_->AddTarget({Target("t", c.job(), 10ms)});
  // Nothing is running yet, so this swaps in the new period without launching a thread, and Stop
  // then has nothing to join.
  cron_->Restart("t", 20ms);
  cron_->Stop();
  cron_->Restart("t", 10ms);
  // Start after Stop succeeds but launches nothing, so the count stays at zero.
  ASSERT_EQ(cron_->Start(), nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c.runs, 0);
}

TEST(TickTextTest, LocalTimeWithZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count west of Greenwich as positive, so "MSK-3" is three hours ahead of
  // UTC, and the 07:15:30 UTC below reads as 10:15:30.
  setenv("TZ", "MSK-3", 1);
  // Applies the changed variable explicitly, since localtime_r isn't required to reread it.
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1614842130);
  EXPECT_EQ(TickText(t + 123ms), "2021-03-04 10:15:30.123 +0300 MSK");
  // With no fraction the point is left out along with the digits.
  EXPECT_EQ(TickText(t), "2021-03-04 10:15:30 +0300 MSK");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kova::cron
