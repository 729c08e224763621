// Sends one user to 1, 50 and 200 simulated terminals at once, and counts the TLS handshakes of
// 100 sequential calls per terminal. The fan-out is timed twice: with terminals that answer at
// once, where client and simulator share this machine's CPUs and the figure is their CPU time;
// and with terminals that take 20 ms to answer, standing in for a terminal's own work and network,
// which shows whether the calls run side by side. The target (200 within twice one) is the second.
#include <sys/resource.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "pkg/integrations/fleet_test.h"

namespace ki = kova::integrations;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTerminals = 200;
constexpr int kRounds = 5;
constexpr int kSequentialCalls = 100;
constexpr int kHandshakeTerminals = 10;
// A terminal's own time to take a user in; the simulator answers at once otherwise.
constexpr int kTerminalDelayMs = 20;

std::vector<kova::models::Device> ActivateAll(ki::testing::Fleet& fleet) {
  auto activator = *ki::NewDeviceActivator(kova::context::Background(), fleet.Settings(), fleet.log(), {});
  std::vector<kova::models::Device> out(kTerminals);
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&] {
      for (int i = next++; i < kTerminals; i = next++) {
        auto d = fleet.Activate(*activator, static_cast<std::size_t>(i));
        if (d)
          out[static_cast<std::size_t>(i)] = *d;
        else
          ++failed;
      }
    });
  }
  workers.clear();
  if (failed) fmt::print("activation failed for {} terminal(s)\n", failed.load());
  return out;
}

// One ready thread per terminal, as a fan-out keeps them: a round starts them all at once, and
// each sends to its own terminal through its own per-terminal client.
class Crew {
 public:
  Crew(const ki::IntegratorPtr& root, const std::vector<kova::models::Device>& devices, const kova::models::User& user)
      : root_(root), devices_(devices), user_(user), go_(devices.size()) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      go_[i] = std::make_unique<std::binary_semaphore>(0);
      threads_.emplace_back([this, i] { Serve(i); });
    }
  }
  ~Crew() {
    stop_ = true;
    for (auto& go : go_) go->release();
  }

  // Wall time of one round over the first n terminals.
  double Round(std::size_t n) {
    auto begin = Clock::now();
    left_ = static_cast<std::ptrdiff_t>(n);
    for (std::size_t i = 0; i < n; ++i) go_[i]->release();
    done_.acquire();
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  }
  int failures() const { return failures_.load(); }

 private:
  void Serve(std::size_t i) {
    for (;;) {
      go_[i]->acquire();
      if (stop_) return;
      auto client = root_->WithOptions({.device = devices_[i]});
      if (!client || (*client)->UserUpdateSend(kova::context::Background(), user_)) ++failures_;
      if (--left_ == 0) done_.release();
    }
  }

  const ki::IntegratorPtr& root_;
  const std::vector<kova::models::Device>& devices_;
  const kova::models::User& user_;
  std::vector<std::unique_ptr<std::binary_semaphore>> go_;
  std::binary_semaphore done_{0};
  std::atomic<std::ptrdiff_t> left_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::vector<std::jthread> threads_;
};

// CPU time of this process (both the client and the simulated terminals), in milliseconds.
double CpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ki::testing::FleetOptions options;
  options.count = kTerminals;
  options.threads = static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  ki::testing::Fleet fleet(options);
  auto devices = ActivateAll(fleet);
  auto root = fleet.Root();
  kova::models::User user;
  user.ID = "bench";
  user.UserID = "bench-user";
  user.FirstName = "Bench";

  fmt::print(
      "one process, {} hardware threads shared by both sides: simulator {} serving loops (one thread each), "
      "client one ready thread per terminal\n",
      std::thread::hardware_concurrency(), options.threads);
  std::atomic<int> failures{0};
  fmt::print("TLS handshakes over {} sequential calls, a new per-terminal client per call\n", kSequentialCalls);
  int worst = 0;
  for (int i = 0; i < kHandshakeTerminals; ++i) {
    auto& counters = fleet.terminal(static_cast<std::size_t>(i)).counters();
    auto before = counters.handshakes.load();
    for (int c = 0; c < kSequentialCalls; ++c) {
      auto client = root->WithOptions({.device = devices[static_cast<std::size_t>(i)]});
      if (!client || (*client)->CheckHealthSecure(kova::context::Background())) ++failures;
    }
    int handshakes = static_cast<int>(counters.handshakes.load() - before);
    worst = std::max(worst, handshakes);
    fmt::print("  terminal {:>2}: {} handshake(s) in the calls, {} since it started (pairing included)\n", i,
               handshakes, counters.handshakes.load());
  }
  fmt::print("  most per terminal: {} (target 1; connections already open count 0) {}\n", worst,
             worst <= 1 ? "MET" : "NOT MET");
  Crew crew(root, devices, user);
  double idle = CpuMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fmt::print("CPU while idle: {:.1f} ms in 200 ms\n", CpuMs() - idle);
  for (int delay : {0, kTerminalDelayMs}) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (auto err = fleet.terminal(i).SetFaults(fmt::format("{{\"delayMs\":{}}}", delay))) {
        fmt::print("cannot set the terminals' delay: {}\n", kova::errors::Text(err));
        return 1;
      }
    }
    fmt::print(
        "fan-out of one user update, terminals answering after {} ms (median of {} rounds, connections warm "
        "after the first round)\n",
        delay, kRounds);
    std::vector<std::pair<std::size_t, double>> figures;
    for (std::size_t n : {1, 50, 200}) {
      double cold = crew.Round(n);
      std::vector<double> times;
      double cpu = CpuMs();
      for (int r = 0; r < kRounds; ++r) times.push_back(crew.Round(n));
      double per_call = (CpuMs() - cpu) * 1e3 / static_cast<double>(n * kRounds);
      figures.emplace_back(n, Median(times));
      fmt::print("  {:>3} terminal(s): first {:8.1f} ms, median {:8.1f} ms, CPU {:6.0f} us per call (both sides)\n", n,
                 cold, Median(times), per_call);
    }
    double ratio = figures.back().second / figures.front().second;
    fmt::print("  200 vs 1: {:.2f}x{}\n", ratio,
               delay == 0   ? " (CPU-bound: client and terminals share this machine's CPUs)"
               : ratio <= 2 ? " (target at most 2x) MET"
                            : " (target at most 2x) NOT MET");
  }
  failures += crew.failures();

  fmt::print("failed calls: {}\n", failures.load());
  return failures ? 1 : 0;
}
