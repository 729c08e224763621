/*
 * Runs real pools on real threads and checks sizes, time-outs, idle workers, shutdown and failed
 * thread starts from the outside. Tasks built by Load block on a Gate, so a test can fill a pool
 * to an exact level, show with a future that one more Schedule call is held, then open the gate
 * and count what finished. Time-outs are read from the context a task receives, and thread marks
 * tell whether two tasks ran on the same worker. A wait of 50ms that ends in a timeout stands for
 * "still blocked".
 */
#include "pkg/pool/pool.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/background/testing.h"

namespace kova::pool {
namespace {

using namespace std::chrono_literals;
using context::Background;
using context::Reason;

// Polls `cond` for up to ten seconds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, since the condition may have become true during the final sleep.
  return cond();
}

// A latch that blocked tasks wait on.
struct Gate {
  // Cancelling this context opens the gate for good: tasks that reach it later pass straight
  // through.
  context::Context ctx;
  context::CancelFunc open;
  Gate() { std::tie(ctx, open) = context::WithCancel(Background()); }
};

// Counts tasks running at once and in all.
struct Load {
  std::atomic<int> now = 0;
  std::atomic<int> peak = 0;
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;

  // The task keeps its own copy of the gate's context but only a pointer to this Load, so the Load
  // must outlive the tasks made from it.
  TaskPtr Blocked(const Gate& gate) {
    return MakeTask([this, gate = gate.ctx](const context::Context&, const Done& done) {
      int n = ++now;
      ++started;
      // Raises peak to n unless it is already as high. A failed exchange reloads p: with n = 3 and
      // p = 2, if another thread stores 4 first, p becomes 4 and the loop ends without lowering
      // the peak.
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      gate.Wait(10s);
      --now;
      ++finished;
      done.Close();
    });
  }
};

// Uses EXPECT because ASSERT returns without a value, which a function returning a pointer cannot
// do. A failed New is recorded and gives a null pointer.
SchedulerPtr MustNew(const std::vector<PoolOption>& options, const context::Context& ctx = Background()) {
  auto p = New(ctx, options);
  EXPECT_TRUE(p.ok()) << errors::Text(p.err());
  return p.ok() ? *p : nullptr;
}

// A worker thread's own mark: zero until a task on it sets one.
thread_local int g_mark = 0;
std::atomic<int> g_marks = 0;
// The first call on a thread takes the next number, from 1 up, and later calls there return it
// again. Equal marks therefore mean the same worker thread, and a replacement thread gets a new
// mark.
int Mark() {
  if (g_mark == 0) g_mark = ++g_marks;
  return g_mark;
}

// A negative worker count passes because Valid only needs it not to exceed the size, and the loop
// that starts permanent workers then runs zero times. A queue without permanent workers is
// refused.
TEST(NewTest, SizeChecks) {
  struct Case {
    const char* name;
    std::vector<PoolOption> options;
    bool valid;
  } cases[] = {
      {"no size", {Workers(1), Queue(1)}, false},
      {"zero size", {Size(0)}, false},
      {"more workers than size", {Size(100), Workers(101)}, false},
      {"queue without workers", {Size(5), Workers(0), Queue(1)}, false},
      {"negative queue", {Size(5), Workers(2), Queue(-1)}, false},
      {"no workers no queue", {Size(5), Workers(0), Queue(0)}, true},
      {"negative workers", {Size(5), Workers(-1)}, true},
      {"all workers permanent", {Size(2), Workers(2), Queue(3)}, true},
  };
  for (auto& c : cases) {
    auto p = New(Background(), c.options);
    EXPECT_EQ(p.ok(), c.valid) << c.name;
    if (!p.ok()) {
      EXPECT_EQ(errors::Text(p.err()), "invalid size option") << c.name;
    }
  }
}

TEST(NewTest, InfoGivesSettings) {
  auto p = MustNew({Size(100), Queue(1), Workers(10), TaskTimeout(10s), WorkerIdleTimeout(60s)});
  Meta m = p->Info();
  EXPECT_EQ(m.semaphoreSize, 100);
  EXPECT_EQ(m.queueSize, 1);
  EXPECT_EQ(m.workersSize, 10);
  EXPECT_EQ(m.taskTimeout, 10s);
  EXPECT_EQ(m.workerIdleTimeout, 60s);
}

TEST(ScheduleTest, DefaultsTakeOneHundredAndOneBlockedTasksWithoutWaiting) {
  auto p = MustNew({Size(100), Queue(1), Workers(10), TaskTimeout(10s), WorkerIdleTimeout(60s)});
  Gate gate;
  Load load;
  // 100 tasks occupy the workers, 10 permanent and 90 extra, and the last one fills the single
  // queue place.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(p->Schedule(load.Blocked(gate)), nullptr);
  EXPECT_TRUE(Eventually([&] { return load.now == 100; }));
  auto held = std::async(std::launch::async, [&] { return p->Schedule(load.Blocked(gate)); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  gate.open();
  EXPECT_EQ(held.get(), nullptr);
  // The 101 tasks taken at first plus the held one.
  EXPECT_TRUE(Eventually([&] { return load.finished == 102; }));
  EXPECT_EQ(load.peak, 100);
  p->Shutdown();
}

// The accepted count is the size plus the queue: 3 + 2 = 5, 2 + 0 = 2 and 2 + 1 = 3. These pools
// leave the task time-out at zero, yet the tasks keep their workers, because Exec itself waits on
// the gate and ignores its own context.
TEST(ScheduleTest, BoundsAndQueue) {
  struct Case {
    const char* name;
    std::vector<PoolOption> options;
    int accepted;  // tasks taken while all are blocked
    int running;
  } cases[] = {
      {"permanent and extra with queue", {Size(3), Workers(1), Queue(2)}, 5, 3},
      {"no queue", {Size(2), Workers(0), Queue(0)}, 2, 2},
      {"all permanent", {Size(2), Workers(2), Queue(1)}, 3, 2},
  };
  for (auto& c : cases) {
    auto p = MustNew(c.options);
    Gate gate;
    Load load;
    for (int i = 0; i < c.accepted; ++i) ASSERT_EQ(p->Schedule(load.Blocked(gate)), nullptr) << c.name;
    EXPECT_TRUE(Eventually([&] { return load.now == c.running; })) << c.name;
    auto held = std::async(std::launch::async, [&] { return p->Schedule(load.Blocked(gate)); });
    EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout) << c.name;
    gate.open();
    EXPECT_EQ(held.get(), nullptr) << c.name;
    EXPECT_TRUE(Eventually([&] { return load.finished == c.accepted + 1; })) << c.name;
    EXPECT_EQ(load.peak, c.running) << c.name;
    p->Shutdown();
  }
}

TEST(ScheduleTest, ManyCallersRunEveryTaskOnce) {
  // The short idle time lets extra workers end and be started again while callers are still
  // scheduling.
  auto p = MustNew({Size(8), Workers(2), Queue(4), WorkerIdleTimeout(5ms), TaskTimeout(10s)});
  Gate open_gate;
  open_gate.open();
  Load load;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) EXPECT_EQ(p->Schedule(load.Blocked(open_gate)), nullptr);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(Eventually([&] { return load.finished == 1600; }));
  // Only an upper bound: the tasks do not block here, so how many overlap depends on timing.
  EXPECT_LE(load.peak, 8);
  p->Shutdown();
  // Read after Shutdown, when no worker is left that could start a task a second time.
  EXPECT_EQ(load.started, 1600);
}

// The time left in a task's context when its Exec starts.
std::chrono::milliseconds RemainingAtStart(Scheduler& p, std::vector<TaskOption> options) {
  std::promise<std::chrono::milliseconds> left;
  EXPECT_EQ(p.Schedule(MakeTask([&](const context::Context& ctx, const Done& done) {
                         left.set_value(ctx.Remaining().value_or(-1ms));
                         done.Close();
                       }),
                       std::move(options)),
            nullptr);
  return left.get_future().get();
}

TEST(TimeoutTest, NewWorkerUsesTaskTimeout) {
  auto p = MustNew({Size(2), Workers(0), TaskTimeout(10s)});
  struct Case {
    std::vector<TaskOption> options;
    std::chrono::milliseconds low, high;
  } cases[] = {
      {{Timeout(5s)}, 4s, 5s},
      {{Timeout(0ms)}, 9s, 10s},
      {{}, 9s, 10s},
  };
  for (auto& c : cases) {
    auto left = RemainingAtStart(*p, c.options);
    EXPECT_GT(left, c.low);
    EXPECT_LE(left, c.high);
    // Each case needs a fresh pool. With no idle time-out set, the extra worker would stay and run
    // the next task under its own time-out, so the second case would see at most 5s instead of
    // more than 9s.
    p = MustNew({Size(2), Workers(0), TaskTimeout(10s)});
  }
}

TEST(TimeoutTest, QueuedTaskUsesWorkerTimeout) {
  // A permanent worker runs queued tasks under the pool's time-out.
  auto permanent = MustNew({Size(1), Workers(1), Queue(1), TaskTimeout(10s)});
  // The 1s is dropped: Enqueue passes on only the task, and the worker applies the time-out it was
  // started with.
  EXPECT_GT(RemainingAtStart(*permanent, {Timeout(1s)}), 9s);
  // An extra worker runs them under the time-out of the task that started it.
  auto extra = MustNew({Size(1), Workers(0), TaskTimeout(10s), WorkerIdleTimeout(10s)});
  EXPECT_LE(RemainingAtStart(*extra, {Timeout(3s)}), 3s);
  // Gives the worker time to go back to waiting. With a size of 1 no second worker can start, so
  // the 8s task below goes to the worker started with 3s.
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(RemainingAtStart(*extra, {Timeout(8s)}), 3s);
}

// The task never closes its signal. The worker is freed because the end of the task's context also
// ends the wait in RunTask.
TEST(TimeoutTest, OverrunningTaskHasItsContextEndedAndWorkerFreed) {
  auto p = MustNew({Size(1), Workers(0), TaskTimeout(10s)});
  std::promise<Reason> reason;
  ASSERT_EQ(p->Schedule(MakeTask([&](const context::Context& ctx, const Done&) {
                          ctx.Wait(10s);
                          reason.set_value(ctx.Err());
                        }),
                        {Timeout(20ms)}),
            nullptr);
  EXPECT_EQ(reason.get_future().get(), Reason::DeadlineExceeded);
  // The same worker takes the next task, still under the time-out it was started with.
  EXPECT_LE(RemainingAtStart(*p, {}), 20ms);
}

TEST(WorkerTest, ExtraWorkerEndsWhenIdlePermanentDoesNot) {
  auto extra = MustNew({Size(1), Workers(0), WorkerIdleTimeout(30ms), TaskTimeout(10s)});
  auto permanent = MustNew({Size(1), Workers(1), WorkerIdleTimeout(30ms), TaskTimeout(10s)});
  auto mark_of = [](Scheduler& p) {
    std::promise<int> mark;
    EXPECT_EQ(p.Schedule(MakeTask([&](const context::Context&, const Done& done) {
      mark.set_value(Mark());
      done.Close();
    })),
              nullptr);
    return mark.get_future().get();
  };
  int e1 = mark_of(*extra);
  int p1 = mark_of(*permanent);
  // Must come within the 30ms idle time, which starts anew after each task.
  EXPECT_EQ(mark_of(*extra), e1);
  // Five times the idle time, so the extra worker has given up its place and the next task starts
  // a new thread.
  std::this_thread::sleep_for(150ms);
  EXPECT_NE(mark_of(*extra), e1);
  EXPECT_EQ(mark_of(*permanent), p1);
}

// A task that started its worker also stops being waited for when shutdown begins; one taken from
// the queue is waited for until its signal closes or its context ends. Workers(0) produces the
// first kind, and Workers(1) with Size(1) the second.
TEST(ShutdownTest, FirstTaskStopsWaitingQueuedTaskKeepsWaiting) {
  // The task returns from Exec and leaves its signal open for the test to close.
  struct Held {
    std::promise<std::pair<Done, context::Context>> got;
    TaskPtr task() {
      // The copied Done shares its signal with the worker's, so closing it from the test thread
      // wakes the worker.
      return MakeTask([this](const context::Context& ctx, const Done& done) { got.set_value({done, ctx}); });
    }
  };
  {
    auto p = MustNew({Size(1), Workers(0), TaskTimeout(10s)});
    Held first;
    ASSERT_EQ(p->Schedule(first.task()), nullptr);
    auto [done, ctx] = first.got.get_future().get();
    p->Shutdown();
    EXPECT_EQ(ctx.Err(), Reason::Canceled);
    EXPECT_FALSE(done.Closed());
  }
  {
    auto p = MustNew({Size(1), Workers(1), Queue(1), TaskTimeout(10s)});
    Held queued;
    ASSERT_EQ(p->Schedule(queued.task()), nullptr);
    // Waiting for the task to run comes before Shutdown, because a stopping worker leaves its loop
    // even when the queue still holds tasks.
    auto [done, ctx] = queued.got.get_future().get();
    auto shutdown = std::async(std::launch::async, [&] { p->Shutdown(); });
    EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
    done.Close();
    shutdown.get();
    EXPECT_EQ(ctx.Err(), Reason::Canceled);
  }
}

TEST(ShutdownTest, BusyWorkerEndsAfterItsTaskAndLaterSchedulesFail) {
  auto p = MustNew({Size(2), Workers(1), Queue(0), TaskTimeout(10s)});
  Gate gate;
  Load load;
  ASSERT_EQ(p->Schedule(load.Blocked(gate)), nullptr);
  ASSERT_EQ(p->Schedule(load.Blocked(gate)), nullptr);
  ASSERT_TRUE(Eventually([&] { return load.now == 2; }));
  auto held = std::async(std::launch::async, [&] { return p->Schedule(load.Blocked(gate)); });
  auto shutdown = std::async(std::launch::async, [&] { p->Shutdown(); });
  // Fails in either order: a call already waiting for room is woken by the shutdown, and a later
  // one sees it at once.
  EXPECT_NE(held.get(), nullptr);
  // Shutdown cannot return while Exec is still blocked on the gate, even for the worker's first
  // task.
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout);
  gate.open();
  shutdown.get();
  EXPECT_EQ(load.finished, 2);
  EXPECT_EQ(errors::Text(p->Schedule(load.Blocked(gate))), "pool is shut down");
  EXPECT_EQ(load.started, 2);
}

TEST(ShutdownTest, EndOfPoolContextWindsDown) {
  auto [ctx, cancel] = context::WithCancel(Background());
  auto p = MustNew({Size(3), Workers(2), Queue(1), TaskTimeout(10s)}, ctx);
  std::promise<void> started;
  std::promise<Reason> reason;
  ASSERT_EQ(p->Schedule(MakeTask([&](const context::Context& task_ctx, const Done& done) {
    started.set_value();
    task_ctx.Wait(10s);
    reason.set_value(task_ctx.Err());
    done.Close();
  })),
            nullptr);
  // A task still in the queue when the context ends is not run, so wait for this one to start.
  started.get_future().wait();
  cancel();
  // The task's context derives from the pool's, so cancelling the latter reaches the running task
  // without a call to Shutdown.
  EXPECT_EQ(reason.get_future().get(), Reason::Canceled);
  EXPECT_NE(p->Schedule(MakeTask([](const context::Context&, const Done& done) { done.Close(); })), nullptr);
  p->Shutdown();
}

TEST(TaskTest, MissingTaskIsRefused) {
  auto p = MustNew({Size(1), Workers(1), Queue(1), TaskTimeout(10s)});
  EXPECT_EQ(errors::Text(p->Schedule(nullptr)), "no task to schedule");
  EXPECT_GT(RemainingAtStart(*p, {}), 9s);
}

TEST(TaskTest, ThrowingTaskFreesItsWorker) {
  auto p = MustNew({Size(1), Workers(1), Queue(1), TaskTimeout(10s)});
  ASSERT_EQ(p->Schedule(MakeTask([](const context::Context&, const Done&) { throw std::runtime_error("bad"); })),
            nullptr);
  // The only worker must be free again for this task to run; RunTask closes the signal for a task
  // that threw.
  EXPECT_GT(RemainingAtStart(*p, {}), 9s);
}

TEST(PoolDeathTest, WorkersThatCannotStartAreAnErrorOrWaitedFor) {
  if (!background::testing::CanLimitThreads()) GTEST_SKIP() << "needs root to run as a user of its own";
  // This style starts the test binary anew for each child, and the thread limit is set only inside
  // that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        background::testing::AsUserWithThreads(0);
        auto p = New(Background(), {Size(4), Queue(0), Workers(2), TaskTimeout(1s)});
        std::_Exit(!p.ok() && errors::Text(p.err()).find("cannot start a pool worker") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Two workers can start, no more: the tasks wait for the two.
  EXPECT_EXIT(
      {
        auto warm = context::WithTimeout(Background(), 1s);  // the contexts' timer thread, before the limit
        background::testing::AsUserWithThreads(2);
        auto p = New(Background(), {Size(8), Queue(0), Workers(2), TaskTimeout(5s)});
        if (!p.ok()) std::_Exit(2);
        std::atomic<int> done = 0;
        for (int i = 0; i < 6; ++i) {
          auto task = MakeTask([&](const context::Context&, const Done& d) {
            std::this_thread::sleep_for(20ms);
            ++done;
            d.Close();
          });
          // Both allowed threads belong to the permanent workers. Schedule sees 2 of 8 places
          // taken, fails to start a third worker, and then waits for room instead of returning the
          // error, since live workers remain.
          if ((*p)->Schedule(task, {})) std::_Exit(3);
        }
        std::_Exit(Eventually([&] { return done == 6; }) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kova::pool
