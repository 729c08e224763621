#pragma once
// A bounded pool of workers running short tasks, each under a time-out: some workers live as
// long as the pool, extra ones are started under load and end after a time without work.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"

namespace kova::pool {

using Duration = std::chrono::milliseconds;

namespace detail {
struct Signal;
struct Access;
}  // namespace detail

// The signal through which a task reports that it has finished: the task closes it, possibly
// from another thread after Exec has returned. Closing again does nothing.
class Done {
 public:
  Done();
  void Close() const;
  bool Closed() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::Signal> signal_;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual void Exec(const context::Context& ctx, const Done& done) = 0;
};
using TaskPtr = std::shared_ptr<Task>;

// A task running `fn`.
TaskPtr MakeTask(std::function<void(const context::Context&, const Done&)> fn);

// The pool's sizes and time-outs.
struct Meta {
  int semaphoreSize = 0;  // most workers alive at once
  int workersSize = 0;    // permanent workers
  int queueSize = 0;      // tasks waiting for a free worker
  Duration taskTimeout{};
  Duration workerIdleTimeout{};
};

class PoolOption {
 public:
  explicit PoolOption(std::function<void(Meta&)> f) : f_(std::move(f)) {}
  void apply(Meta& meta) const { f_(meta); }

 private:
  std::function<void(Meta&)> f_;
};

struct taskOption {
  Duration timeout{};
};

class TaskOption {
 public:
  explicit TaskOption(std::function<void(taskOption&)> f) : f_(std::move(f)) {}
  void apply(taskOption& options) const { f_(options); }

 private:
  std::function<void(taskOption&)> f_;
};

PoolOption Size(int size);
PoolOption Queue(int size);
PoolOption Workers(int size);
PoolOption TaskTimeout(Duration timeout);
PoolOption WorkerIdleTimeout(Duration timeout);
// The time-out of one task; not above 0 means the pool's task time-out.
TaskOption Timeout(Duration timeout);

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual Meta Info() const = 0;
  // Returns once the task is queued or a new worker runs it, waiting as long as every worker is
  // busy and the queue is full. Fails only for a null task, or once the pool is shut down or its
  // context has ended.
  virtual errors::error Schedule(TaskPtr task, std::vector<TaskOption> options = {}) = 0;
  // Ends every worker (a busy one after its task) and waits for them. Final.
  virtual void Shutdown() = 0;
};
using SchedulerPtr = std::shared_ptr<Scheduler>;

// A pool bound to `ctx` with its permanent workers started; "invalid size option" when the
// sizes do not fit together.
errors::Result<SchedulerPtr> New(const context::Context& ctx, const std::vector<PoolOption>& options);

}  // namespace kova::pool
