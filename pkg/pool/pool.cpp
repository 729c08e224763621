#include "pkg/pool/pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "pkg/background/background.h"
#include "pkg/logger/logger.h"

namespace kova::pool {
namespace detail {

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool ended = false;  // the worker stops waiting: its context or the pool has ended

  void End() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

struct Access {
  static Signal& Of(const Done& done) { return *done.signal_; }
};

}  // namespace detail

Done::Done() : signal_(std::make_shared<detail::Signal>()) {}

void Done::Close() const {
  {
    std::lock_guard lock(signal_->mu);
    signal_->closed = true;
  }
  signal_->cv.notify_all();
}

bool Done::Closed() const {
  std::lock_guard lock(signal_->mu);
  return signal_->closed;
}

namespace {

class FuncTask final : public Task {
 public:
  explicit FuncTask(std::function<void(const context::Context&, const Done&)> fn) : fn_(std::move(fn)) {}
  void Exec(const context::Context& ctx, const Done& done) override { fn_(ctx, done); }

 private:
  std::function<void(const context::Context&, const Done&)> fn_;
};

// The state shared by the pool and its workers.
struct Core {
  Meta meta;
  context::Context ctx;
  context::Context shutdown_ctx;
  context::CancelFunc close_shutdown;

  std::mutex mu;
  std::condition_variable work_cv;      // workers waiting for a task
  std::condition_variable schedule_cv;  // callers waiting for room
  std::condition_variable ended_cv;     // Shutdown waiting for the workers
  std::deque<TaskPtr> queue;
  int live = 0;     // workers holding a place, at most semaphoreSize
  int waiting = 0;  // workers waiting on the queue
  int running = 0;  // worker threads not yet ended
  bool shutdown = false;
  bool ctx_ended = false;
  // Declared last: unregistered before the rest goes.
  context::OnCancelHandle ctx_link;

  bool Stopping() const { return shutdown || ctx_ended; }

  // Marks the pool as stopping and wakes every waiter.
  void Stop(bool Core::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    work_cv.notify_all();
    schedule_cv.notify_all();
  }
};

void RunTask(Core& core, const TaskPtr& task, Duration timeout, bool first) {
  auto [ctx, cancel] = context::WithTimeout(core.ctx, timeout);
  Done done;
  detail::Signal& signal = detail::Access::Of(done);
  try {
    task->Exec(ctx, done);
  } catch (const std::exception& e) {
    logger::Default()->Error("pool task failed: ", e.what());
    done.Close();
  } catch (...) {
    logger::Default()->Error("pool task failed");
    done.Close();
  }
  {
    auto on_end = ctx.OnCancel([&signal] { signal.End(); });
    auto on_shutdown = first ? core.shutdown_ctx.OnCancel([&signal] { signal.End(); }) : context::OnCancelHandle();
    std::unique_lock lock(signal.mu);
    signal.cv.wait(lock, [&] { return signal.closed || signal.ended; });
  }
  cancel();
}

void RunWorker(const std::shared_ptr<Core>& core, TaskPtr first, Duration timeout, Duration idle) {
  if (first) RunTask(*core, first, timeout, true);
  first.reset();
  std::unique_lock lock(core->mu);
  auto idle_until = context::Clock::now() + idle;
  auto ready = [&] { return core->Stopping() || !core->queue.empty(); };
  while (true) {
    ++core->waiting;
    core->schedule_cv.notify_all();
    if (idle > Duration::zero()) {
      core->work_cv.wait_until(lock, idle_until, ready);
    } else {
      core->work_cv.wait(lock, ready);
    }
    --core->waiting;
    // Past its idle time a worker still takes a task that was handed to it.
    if (core->Stopping() || core->queue.empty()) break;
    TaskPtr task = std::move(core->queue.front());
    core->queue.pop_front();
    core->schedule_cv.notify_all();
    lock.unlock();
    RunTask(*core, task, timeout, false);
    task.reset();
    lock.lock();
    idle_until = context::Clock::now() + idle;
  }
  --core->live;
  --core->running;
  core->schedule_cv.notify_all();
  core->ended_cv.notify_all();
}

class pool final : public Scheduler {
 public:
  explicit pool(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~pool() override { Shutdown(); }

  Meta Info() const override { return core_->meta; }

  errors::error Schedule(TaskPtr task, std::vector<TaskOption> options) override {
    if (!task) return errors::New("no task to schedule");
    taskOption opts;
    for (const auto& o : options) o.apply(opts);
    if (opts.timeout <= Duration::zero()) opts.timeout = core_->meta.taskTimeout;
    Core& c = *core_;
    std::unique_lock lock(c.mu);
    // After a worker could not be started, the task waits for room instead of trying again at once.
    bool start_failed = false;
    while (true) {
      if (c.Stopping()) return errors::New("pool is shut down");
      auto queued = static_cast<int>(c.queue.size());
      // A waiting worker is used first, then a new worker, then the queue's spare room.
      if (c.waiting > queued) return Enqueue(std::move(task));
      if (c.live < c.meta.semaphoreSize && !start_failed) {
        auto err = Start(task, opts.timeout, c.meta.workerIdleTimeout);
        if (!err) return nullptr;
        if (c.live == 0) return err;
        start_failed = true;
        continue;
      }
      if (queued < c.meta.queueSize + c.waiting) return Enqueue(std::move(task));
      c.schedule_cv.wait(lock);
      start_failed = false;
    }
  }

  void Shutdown() override {
    core_->Stop(&Core::shutdown);
    core_->close_shutdown();
    std::unique_lock lock(core_->mu);
    core_->ended_cv.wait(lock, [this] { return core_->running == 0; });
  }

  // Starts the permanent workers; when one cannot be started, the pool is shut down again.
  errors::error StartPermanent() {
    errors::error failed;
    {
      std::lock_guard lock(core_->mu);
      for (int i = 0; i < core_->meta.workersSize && !failed; ++i) {
        failed = Start(nullptr, core_->meta.taskTimeout, Duration::zero());
      }
    }
    if (failed) Shutdown();
    return failed;
  }

 private:
  errors::error Enqueue(TaskPtr task) {
    core_->queue.push_back(std::move(task));
    core_->work_cv.notify_one();
    return nullptr;
  }

  // Starts a worker thread holding a place; the caller holds the lock.
  errors::error Start(const TaskPtr& first, Duration timeout, Duration idle) {
    auto err = background::Detach("a pool worker", [core = core_, first, timeout, idle]() mutable {
      RunWorker(core, std::move(first), timeout, idle);
    });
    if (err) return err;
    ++core_->live;
    ++core_->running;
    return nullptr;
  }

  std::shared_ptr<Core> core_;
};

bool Valid(const Meta& m) {
  return m.semaphoreSize > 0 && m.semaphoreSize >= m.workersSize && m.queueSize >= 0 &&
         (m.workersSize > 0 || m.queueSize <= 0);
}

}  // namespace

TaskPtr MakeTask(std::function<void(const context::Context&, const Done&)> fn) {
  return std::make_shared<FuncTask>(std::move(fn));
}

PoolOption Size(int size) {
  return PoolOption([size](Meta& m) { m.semaphoreSize = size; });
}
PoolOption Queue(int size) {
  return PoolOption([size](Meta& m) { m.queueSize = size; });
}
PoolOption Workers(int size) {
  return PoolOption([size](Meta& m) { m.workersSize = size; });
}
PoolOption TaskTimeout(Duration timeout) {
  return PoolOption([timeout](Meta& m) { m.taskTimeout = timeout; });
}
PoolOption WorkerIdleTimeout(Duration timeout) {
  return PoolOption([timeout](Meta& m) { m.workerIdleTimeout = timeout; });
}
TaskOption Timeout(Duration timeout) {
  return TaskOption([timeout](taskOption& o) { o.timeout = timeout; });
}

errors::Result<SchedulerPtr> New(const context::Context& ctx, const std::vector<PoolOption>& options) {
  auto core = std::make_shared<Core>();
  for (const auto& o : options) o.apply(core->meta);
  if (!Valid(core->meta)) return errors::New("invalid size option");
  core->ctx = ctx;
  std::tie(core->shutdown_ctx, core->close_shutdown) = context::WithCancel(context::Background());
  core->ctx_link = ctx.OnCancel([c = core.get()] { c->Stop(&Core::ctx_ended); });
  auto p = std::make_shared<pool>(core);
  if (auto err = p->StartPermanent()) return err;
  return SchedulerPtr(std::move(p));
}

}  // namespace kova::pool
