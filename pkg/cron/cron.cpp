/*
 * The scheduler keeps a map of named targets and gives each launched one a thread that sleeps
 * until the next tick, runs the job and works out the tick after. Its public operations run under
 * one scheduler mutex, while each target has its own mutex and stop flag through which its loop is
 * ended. Changing a target means halting and joining the old loop, then putting a new target in
 * its place. Start launches what is registered, later changes launch at once while running, and
 * after Stop nothing is launched again.
 */
#include "pkg/cron/cron.h"

#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pkg/background/background.h"

namespace kova::cron {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBadTarget = "Target {{ {} }} have non-positive duration or nil target job";

struct target {
  target(std::string n, Duration d, Job j) : name(std::move(n)), duration(d), job(std::move(j)) {}

  std::string name;
  Duration duration;
  Job job;
  // Ticks fall at start + k * duration; a tick missed while the job runs collapses into one.
  Clock::time_point start = Clock::now();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread loop;
};
using TargetPtr = std::shared_ptr<target>;

// Steady time has no calendar meaning, so the tick's distance from now is applied to the wall
// clock.
std::chrono::system_clock::time_point WallTime(Clock::time_point t) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
}

class scheduler final : public Scheduler {
 public:
  explicit scheduler(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  // The loops use this object through a captured pointer, so they must be joined before its
  // members go.
  ~scheduler() override {
    std::lock_guard lock(mu_);
    for (auto& [name, t] : targets_) Halt(*t);
  }

  void AddTarget(std::vector<Targets> defs) override {
    std::map<std::string, TargetPtr> fresh;
    for (const auto& def : defs) {
      const auto& m = def.meta();
      if (!m.job || m.duration <= Duration::zero()) {
        logger_->Errorf(kBadTarget, m.name);
        continue;
      }
      // With duplicate names the later definition replaces the earlier, which has no thread yet.
      fresh[m.name] = std::make_shared<target>(m.name, m.duration, m.job);
    }
    std::lock_guard lock(mu_);
    // Loops of an earlier set are not left running unseen.
    for (auto& [name, t] : targets_) Halt(*t);
    targets_ = std::move(fresh);
    if (running_) {
      for (auto& [name, t] : targets_) LaunchOrLog(t);
    }
  }

  errors::error Start() override {
    std::lock_guard lock(mu_);
    logger_->Debug("Start target execution...");
    if (running_ || stopped_) return nullptr;
    running_ = true;
    for (auto& [name, t] : targets_) {
      if (auto err = Launch(t)) return err;
    }
    return nullptr;
  }

  void Stop() override {
    std::lock_guard lock(mu_);
    logger_->Debug("Stop tickers execution...");
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    for (auto& [name, t] : targets_) {
      Halt(*t);
      logger_->Debugf("Stop tick {{ {} }}", name);
    }
    logger_->Debug("Tickers was stooped");
  }

  void Restart(const std::string& name, Duration period) override {
    std::lock_guard lock(mu_);
    logger_->Debug("Stop targets execution...");
    auto it = targets_.find(name);
    if (it == targets_.end()) {
      logger_->Debugf("Target name: {{ {} }} not exist", name);
      return;
    }
    if (period <= Duration::zero()) {
      logger_->Errorf(kBadTarget, name);
      return;
    }
    // Checked before halting, so a stopped scheduler keeps its target as it was.
    if (stopped_) return;
    Halt(*it->second);
    logger_->Debugf("Stop target {{ {} }}", name);
    // A new object gives a cleared stop flag and a new start time, so ticks count from this
    // moment, not from the old grid. If the scheduler hasn't started, it waits here for Start.
    auto fresh = std::make_shared<target>(name, period, it->second->job);
    it->second = fresh;
    logger_->Debugf("Start target {{ {} }}", name);
    if (running_) LaunchOrLog(fresh);
  }

 private:
  errors::error Launch(const TargetPtr& t) {
    // The lambda holds a reference to the target, which keeps it alive for as long as its loop
    // runs.
    auto loop = background::NewThread(fmt::format("the loop of target {}", t->name), [this, t] { Serve(*t); });
    if (!loop) return loop.err();
    t->loop = std::move(*loop);
    return nullptr;
  }
  void LaunchOrLog(const TargetPtr& t) {
    if (auto err = Launch(t)) logger_->Errorf("Target {{ {} }} is not served: {}", t->name, errors::Text(err));
  }

  // Asks the loop to end and waits for it.
  static void Halt(target& t) {
    {
      // Setting the flag under the target's mutex keeps the loop from missing the notification
      // between its check and its sleep. The join means this must not be called from the loop's
      // own thread.
      std::lock_guard lock(t.mu);
      t.stop = true;
    }
    t.cv.notify_all();
    // A target that was never launched has no thread to join.
    if (t.loop.joinable()) t.loop.join();
  }

  void Serve(target& t) {
    logger_->Debugf("Scheduler serve target {{ {} }} with duration {{ {} }} sec", t.name,
                    std::chrono::duration_cast<std::chrono::seconds>(t.duration).count());
    auto next = t.start + t.duration;
    std::unique_lock lock(t.mu);
    while (true) {
      // Returns at once if the tick has already passed, as when Start comes more than a period
      // after registration.
      t.cv.wait_until(lock, next, [&] { return t.stop; });
      if (t.stop) return;
      if (Clock::now() < next) continue;
      auto tick = next;
      // Picks the first grid point after now. With a 5 ms period, a job begun at 5 ms and ending
      // at 105 ms leaves next at 10, so one late run follows, and the tick after it is 5 * (105 /
      // 5 + 1) = 110.
      next = t.start + t.duration * ((Clock::now() - t.start) / t.duration + 1);
      // Released so that Halt can set the flag during a job; the loop sees it at the next wait and
      // leaves even if a tick is due.
      lock.unlock();
      Run(t, tick);
      lock.lock();
    }
  }

  void Run(const target& t, Clock::time_point tick) {
    logger_->Debugf("New tick {{ {} }} at [ {} ]", t.name, TickText(WallTime(tick)));
    errors::error err;
    try {
      err = t.job(context::Background());
    } catch (const std::exception& e) {
      err = errors::New(e.what());
    }
    if (err) logger_->Error("target.job", err);
  }

  std::mutex mu_;
  std::map<std::string, TargetPtr> targets_;
  std::shared_ptr<Logger> logger_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace

Targets Target(std::string name, Job job, Duration period) {
  return Targets(meta{std::move(name), period, std::move(job)});
}

SchedulerPtr New(std::shared_ptr<Logger> logger) { return std::make_shared<scheduler>(std::move(logger)); }

std::string TickText(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    // Cuts trailing zeros: 123000000 becomes "123". The fraction is above zero, so a non-zero
    // digit is there to be found.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first so that hours and minutes format as positive numbers: -12600 s is
  // -210 minutes, printed as -0330.
  offset = offset < 0 ? -offset : offset;
  return out + fmt::format(" {}{:02}{:02} {}", sign, offset / 60, offset % 60, tm.tm_zone ? tm.tm_zone : "");
}

}  // namespace kova::cron
