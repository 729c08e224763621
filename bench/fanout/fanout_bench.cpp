// Sends one user to 1, 50 and 200 simulated terminals at once, and counts the TLS handshakes of
// 100 sequential calls per terminal.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
        if (d) out[static_cast<std::size_t>(i)] = *d; else ++failed;
      }
    });
  }
  workers.clear();
  if (failed) fmt::print("activation failed for {} terminal(s)\n", failed.load());
  return out;
}

// Wall time of one fan-out: one task per terminal, each with its own per-terminal client.
double FanOut(const ki::IntegratorPtr& root, const std::vector<kova::models::Device>& devices, int n,
              const kova::models::User& user, std::atomic<int>& failures) {
  auto start = Clock::now();
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < n; ++i) {
      tasks.emplace_back([&, i] {
        auto client = root->WithOptions({ki::Device(devices[static_cast<std::size_t>(i)])});
        if (!client || (*client)->UserUpdateSend(kova::context::Background(), user)) ++failures;
      });
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

  fmt::print("one process, {} hardware threads shared by both sides: simulator {} serving loops (one thread each), "
             "client one thread per terminal\n",
             std::thread::hardware_concurrency(), options.threads);
  std::atomic<int> failures{0};
  fmt::print("TLS handshakes over {} sequential calls, a new per-terminal client per call\n", kSequentialCalls);
  int worst = 0;
  for (int i = 0; i < kHandshakeTerminals; ++i) {
    auto& counters = fleet.terminal(static_cast<std::size_t>(i)).counters();
    auto before = counters.handshakes.load();
    for (int c = 0; c < kSequentialCalls; ++c) {
      auto client = root->WithOptions({ki::Device(devices[static_cast<std::size_t>(i)])});
      if (!client || (*client)->CheckHealthSecure(kova::context::Background())) ++failures;
    }
    int handshakes = static_cast<int>(counters.handshakes.load() - before);
    worst = std::max(worst, handshakes);
    fmt::print("  terminal {:>2}: {} handshake(s) in the calls, {} since it started (pairing included)\n", i,
               handshakes, counters.handshakes.load());
  }
  fmt::print("  most per terminal: {} (target 1; connections already open count 0) {}\n", worst,
             worst <= 1 ? "MET" : "NOT MET");
  fmt::print("fan-out of one user update (median of {} rounds, connections warm after the first round)\n", kRounds);
  std::vector<std::pair<int, double>> figures;
  for (int n : {1, 50, 200}) {
    double cold = FanOut(root, devices, n, user, failures);
    std::vector<double> times;
    for (int r = 0; r < kRounds; ++r) times.push_back(FanOut(root, devices, n, user, failures));
    figures.emplace_back(n, Median(times));
    fmt::print("  {:>3} terminal(s): first {:8.1f} ms, median {:8.1f} ms\n", n, cold, Median(times));
  }
  double ratio = figures.back().second / figures.front().second;
  fmt::print("  200 vs 1: {:.2f}x (target at most 2x) {}\n", ratio, ratio <= 2 ? "MET" : "NOT MET");

  fmt::print("failed calls: {}\n", failures.load());
  return failures ? 1 : 0;
}
