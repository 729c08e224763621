// Terminal supervision at fleet size, with simulated terminals that take 20 ms to answer:
// one heartbeat round over 1 and over 500 activated terminals (anchor: the 1-terminal round;
// target: 500 within 3 times it), and the activation of 50 checked-in terminals at once with
// 2,000 stored users pushed to each (anchor: the activation of one; target: 50 within 3 times it).

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include "pkg/component/device_activation.h"
#include "pkg/component/event_log.h"
#include "pkg/component/health.h"
#include "pkg/component/startup.h"
#include "pkg/component/wiegand_update.h"
#include "pkg/dal/mgo/devdb_process.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/integrations/fleet_test.h"

#include "pkg/logger/logger.h"
#include "security/kdf.h"

namespace kc = kova::component;
namespace ki = kova::integrations;
namespace mgo = kova::dal::mgo;
namespace filter = kova::dal::queries::filter;
using Clock = std::chrono::steady_clock;

namespace {

// Builds Sites, each a set of simulated terminals with its own database on one scratch devdb, and
// times the supervision components against them. The heartbeat part makes a new Site for each
// terminal count, stores its terminals as activated and repeats Beat, which learns from counted
// log lines that the probes have ended. The activation part uses a single Site for both of its
// figures: the users are stored first, then one terminal gives the anchor and the others are
// activated together.
constexpr int kHeartbeatTerminals = 500;
constexpr int kActivated = 50;
constexpr int kUsers = 2000;
constexpr int kDelayMs = 20;

// Browsers are not part of the measure.
class NoBrowsers final : public kova::component::WebsocketComponent {
 public:
  kova::errors::error Send(const kova::component::WebsocketAction&, const kova::transport::websocket::Payload&,
                           const std::vector<std::string>&) override {
    return nullptr;
  }
  kova::errors::error Serve(kova::api::server::http::ResponseWriter&, kova::api::server::http::Request&,
                            const std::string&) override {
    return nullptr;
  }
};

// Counts finished probe jobs and drops every other line.
class JobCounter final : public kova::logger::Logger {
 public:
  void Write(kova::logger::Level, std::string_view message) override {
    // The text has to match the line logged at the end of a probe exactly. Beat waits on this
    // count and has no time limit, so a change of wording there must be made here too.
    if (message == "healthCheckJob done") ++done_;
  }
  // True for every level, so that a caller that asks first does not leave out the line being
  // counted.
  bool Enabled(kova::logger::Level) const override { return true; }
  // The new logger starts its own count at zero. Lines written through it do not add to this
  // object's done().
  std::shared_ptr<Logger> WithFields(kova::logger::Fields) const override { return std::make_shared<JobCounter>(); }
  kova::errors::error Flush() override { return nullptr; }
  std::size_t done() const { return done_.load(); }

 private:
  std::atomic<std::size_t> done_{0};
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Holds everything one measurement needs: terminals, storage, the integrator client and the
// components built on them. The Store methods prepare records outside the timed stretches; Beat
// and ActivateAll do the timing and return seconds.
class Site {
 public:
  Site(const std::string& uri, const std::string& db, int terminals)
      : log_(std::make_shared<JobCounter>()), fleet_({.count = terminals, .threads = 256}) {
    storage_ = *mgo::NewPersistent(ctx_, log_, {mgo::DBName(db), mgo::ConnectionString(uri)});
    // A copy of the fleet's settings, so the Wiegand output chosen below changes only what is
    // stored in the database.
    auto settings = **fleet_.Settings()(ctx_);
    std::string first;
    for (const auto& f : kc::DefaultWiegandFormats()) {
      auto id = *storage_->WiegandInSettings()->InsertOne(ctx_, f);
      // The outgoing settings refer to a format by its stored id, so the formats must be inserted
      // before the settings.
      if (first.empty()) first = id;
    }
    settings.WiegandOutSettings = kc::DefaultWiegandOutSettings(first);
    (void)storage_->SystemSettings()->InsertOne(ctx_, settings);
    client_ = fleet_.Root();
    activator_ = *ki::NewDeviceActivator(ctx_, fleet_.Settings(), log_);
    // Set before any pairing, so pairing meets the delay as well. The doubled braces are fmt's
    // escape and the text sent is {"delayMs":20}.
    for (int i = 0; i < terminals; ++i) {
      (void)fleet_.terminal(static_cast<std::size_t>(i)).SetFaults(fmt::format(R"({{"delayMs":{}}})", kDelayMs));
    }
    auto wiegand = kc::NewWiegandUpdateComponent(storage_, client_, log_);
    events_ = kc::NewEventLogComponent(storage_, wiegand, client_, log_);
  }

  ki::testing::Fleet& fleet() { return fleet_; }

  // Pairs the terminals outside the measure and stores them activated.
  void StoreActivated(int n) {
    // The workers share this counter, and the atomic increment hands each index to one of them. It
    // is declared before the threads because their destructors join them at the end of the method
    // while they may still be using it.
    std::atomic<int> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 32; ++w) {
      workers.emplace_back([&] {
        for (int i = next++; i < n; i = next++) {
          auto d = fleet_.Activate(*activator_, static_cast<std::size_t>(i));
          if (!d) continue;
          d->Availability = "Online";
          (void)storage_->Devices()->InsertOne(ctx_, *d);
        }
      });
    }
  }

  // Stores terminals [from, from + n) as checked in and authenticated.
  std::vector<std::string> StoreAuthenticated(int from, int n) {
    // The ids come back in terminal order, ready to be passed to ActivateAll.
    std::vector<std::string> ids;
    for (int i = from; i < from + n; ++i) {
      auto d = fleet_.Record(static_cast<std::size_t>(i));
      d.Status = "Authenticated";
      ids.push_back(d.ID);
      (void)storage_->Devices()->InsertOne(ctx_, d);
    }
    return ids;
  }

  void StoreUsers(int n) {
    kova::models::Users users;
    for (int i = 0; i < n; ++i) {
      kova::models::User u;
      // The number is padded to 11 digits, which makes 20 characters in all: user 7 becomes
      // benchuser00000000007. With 2000 users the UserID runs from 10000 to 11999.
      u.ID = fmt::format("benchuser{:011}", i);
      u.UserID = std::to_string(10000 + i);
      u.FirstName = "User";
      u.LastName = std::to_string(i);
      u.Status = "Active";
      users.push_back(u);
    }
    if (auto ids = storage_->Users()->InsertMany(ctx_, users); !ids) {
      fmt::print("storing users failed: {}\n", kova::errors::Text(ids.err()));
    }
  }

  std::size_t UsersOn(std::size_t i) {
    // Counts the users in the simulated terminal's own state, so the figure shows what arrived
    // there and not what was sent.
    auto state = boost::json::parse(fleet_.terminal(i).State());
    return state.at("users").as_array().size();
  }

  // One beat, until every probe job has ended.
  double Beat(kc::HealthComponent& health, int terminals) {
    // The counter runs on for the life of the Site, so it is read before the beat starts. If it
    // stands at 500 and 500 terminals are probed, the loop waits for 1000.
    const auto before = log_->done();
    auto start = Clock::now();
    (void)health.CheckHealthAll(ctx_);
    while (log_->done() < before + static_cast<std::size_t>(terminals)) {
      // Polling this often adds only a fraction of a millisecond to the result.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return Seconds(Clock::now() - start);
  }

  kc::HealthComponentPtr Health(const kova::pool::SchedulerPtr& pool) {
    return kc::NewHealthComponent(storage_, client_, std::make_shared<NoBrowsers>(), events_, {}, pool, log_, ctx_);
  }

  kc::DeviceActivationComponentPtr Activation() {
    return kc::NewDeviceActivationComponent(
        storage_,
        kc::NewUsersComponent({.storage = storage_, .integrator = client_, .events = events_, .logger = log_}),
        kova::security::crypto::New(std::string(kova::security::kDefaultKDFSecret)), activator_, client_, events_,
        nullptr, log_);
  }

  // Activations of all `ids` at once; the time until the last has ended.
  double ActivateAll(kc::DeviceActivationComponent& activation, const std::vector<std::string>& ids) {
    std::atomic<int> failed{0};
    auto start = Clock::now();
    {
      // The inner block joins every thread at its closing brace, so the failure count and the
      // clock are read after the last activation has ended.
      std::vector<std::jthread> runs;
      for (const auto& id : ids) {
        runs.emplace_back([&, id] {
          if (auto err = activation.Activate(ctx_, id).err) {
            // The increment returns the old value, so only the first failure prints its text; the
            // total follows after the join.
            if (failed++ == 0) fmt::print("activation failed: {}\n", kova::errors::Text(err));
          }
        });
      }
    }
    if (failed) fmt::print("{} activation(s) failed\n", failed.load());
    return Seconds(Clock::now() - start);
  }

 private:
  // Members are built in this order and destroyed in reverse, so the components and the storage
  // handle go before the fleet, the logger and the context. Keep the logger ahead of the fleet, as
  // in the constructor's initialiser list.
  kova::context::Context ctx_ = kova::context::Background();
  std::shared_ptr<JobCounter> log_;
  ki::testing::Fleet fleet_;
  mgo::PersistentPtr storage_;
  ki::IntegratorPtr client_;
  ki::ActivatorPtr activator_;
  kc::EventLogComponentPtr events_;
};

void HeartbeatRounds(const std::string& uri, int poolSize) {
  for (int n : {1, kHeartbeatTerminals}) {
    // Terminal count and pool size are both in the database name, as in hb500_100, so no round
    // finds devices left by another.
    Site site(uri, fmt::format("hb{}_{}", n, poolSize), n);
    site.StoreActivated(n);
    auto pool = *kova::pool::New(
        kova::context::Background(),
        {kova::pool::Size(poolSize), kova::pool::Queue(1), kova::pool::Workers(10),
         kova::pool::TaskTimeout(std::chrono::seconds(10)), kova::pool::WorkerIdleTimeout(std::chrono::seconds(60))});
    auto health = site.Health(pool);
    site.Beat(*health, n);  // connections and TLS sessions made once
    double best = 1e9;
    // Takes the fastest of five beats, so a beat slowed by other load on the machine does not set
    // the figure.
    for (int round = 0; round < 5; ++round) best = std::min(best, site.Beat(*health, n));
    fmt::print("heartbeat round, {:3} terminal(s), pool of {:3}: {:8.1f} ms\n", n, poolSize, best * 1000);
    // Shut down while the health component and the Site, which its jobs use, still exist.
    pool->Shutdown();
  }
}

}  // namespace

int main() {
  kova::dal::mgo::testing::DevDBProcess db;
  if (!db.StartScratch(KOVA_DEVDB_BIN, "kova-fleet-bench", "bench")) {
    std::fprintf(stderr, "could not start devdb\n");
    return 1;
  }
  const std::string uri = "mongodb://root:bench@" + db.address() + "/?replicaSet=rs0&authSource=admin";
  fmt::print("terminals answer after {} ms\n", kDelayMs);
  // With this pool size 500 terminals outnumber the pool five to one; the second call makes the
  // two equal.
  HeartbeatRounds(uri, 100);
  HeartbeatRounds(uri, kHeartbeatTerminals);

  // One terminal more than the burst needs: terminal 0 is the anchor and 1 to 50 form the burst,
  // so none is activated twice.
  Site site(uri, "activation", kActivated + 1);
  site.StoreUsers(kUsers);
  auto activation = site.Activation();
  auto one = site.StoreAuthenticated(0, 1);
  double single = site.ActivateAll(*activation, one);
  fmt::print("activation of  1 terminal  with {} users: {:8.2f} s (anchor), {} users on the terminal\n", kUsers, single,
             site.UsersOn(0));
  auto many = site.StoreAuthenticated(1, kActivated);
  double all = site.ActivateAll(*activation, many);
  fmt::print("activation of {} terminals with {} users: {:8.2f} s ({:.2f} x the anchor; target 3 x)\n", kActivated,
             kUsers, all, all / single);
  return 0;
}
