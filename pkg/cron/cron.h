#pragma once
// Runs named jobs again and again at a fixed period, each in a loop of its own; one job's period
// can be changed while the others go on.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::cron {

using Duration = std::chrono::milliseconds;
using Logger = logger::Logger;
// A job gets a fresh background context at every tick.
using Job = std::function<errors::error(const context::Context&)>;

struct meta {
  std::string name;
  Duration duration{};
  Job job;
};

// A target definition for AddTarget.
class Targets {
 public:
  explicit Targets(struct meta m) : meta_(std::move(m)) {}
  const struct meta& meta() const { return meta_; }

 private:
  struct meta meta_;
};

Targets Target(std::string name, Job job, Duration period);

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Replaces the whole target set; each target's first tick comes one period from now. Targets
  // without a job or with a period not above 0 are logged and left out.
  virtual void AddTarget(std::vector<Targets> targets) = 0;
  // Stops the named target's loop (after a job in progress) and serves it again with `period`,
  // the first tick one period from now. An unknown name is only logged.
  virtual void Restart(const std::string& name, Duration period) = 0;
  // Starts one loop per target; fails when a loop's thread cannot be started.
  virtual errors::error Start() = 0;
  // Stops every loop, waiting for jobs in progress. Final.
  virtual void Stop() = 0;
};
using SchedulerPtr = std::shared_ptr<Scheduler>;

SchedulerPtr New(std::shared_ptr<Logger> logger);

// A tick's time as text: 2021-03-04 10:15:30.123456789 +0300 MSK, in local time.
std::string TickText(std::chrono::system_clock::time_point t);

}  // namespace kova::cron
