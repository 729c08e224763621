/*
 * Checks the watcher against a real settings and devices storage, with a fake integrator that
 * records its calls. The fixture stores a CA and a recognisable old certificate, then each test
 * adds terminals, runs the checks and compares the stored documents, the recorded calls and the
 * log. One test changes virtual links inside a network namespace between checks. The other injects
 * a fixed interface list and a responder starter that fails, so that it can follow how failures
 * are gathered and retried.
 */
#include "pkg/interface-watcher/watcher.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/interface-watcher/fake_integrator_test.h"
#include "pkg/mdns/testing.h"
#include "pkg/shared/certificates/certificates.h"

namespace kova::interface_watcher {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using logger::Level;
using mdns::testing::Namespace;

shared::record::Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

class WatcherTest : public dal::mgo::testing::StorageTest {
 protected:
  // The base set-up comes first because Open() relies on the fixture it prepares. The settings
  // document must exist before a watcher runs, as the tests read the interface list and the
  // certificate back from it.
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(config::LoadFrom({}), nullptr);
    storage = Open();
    ASSERT_TRUE(storage);
    auto ca = shared::certificates::GenerateCA("orvane", 30);
    ASSERT_TRUE(ca);
    models::SystemSetting s;
    s.ID = "settings";
    s.Inner.PKI.CAPublicKey = B(ca->cert);
    s.Inner.PKI.CAPrivateKey = B(ca->key);
    // Not a certificate at all, only a marker: a test knows that renewal happened when PublicKey
    // no longer equals these bytes.
    s.Inner.PKI.PublicKey = B("old cert");
    ASSERT_TRUE(storage->SystemSettings()->InsertOne(ctx, s));
  }
  // GoogleTest calls this even when an assertion stopped SetUp, so storage may still be null here.
  // The storage is shut down before the base fixture is torn down.
  void TearDown() override {
    if (storage) {
      EXPECT_EQ(storage->Shutdown(ctx), nullptr);
    }
    StorageTest::TearDown();
  }

  // Gives each terminal a subscription named after its id, so a recorded unsubscribe can be traced
  // to it: "door" holds "old-door". KOVAServerIP is the address the watcher is expected to move,
  // while IP is the terminal's own and must survive.
  void AddDevice(const std::string& id, const std::string& iface, const std::string& address, std::string_view status) {
    models::Device d;
    d.ID = id;
    d.IP = "10.0.0.99:8080";
    d.InterfaceName = iface;
    d.KOVAServerIP = address;
    d.Status = std::string(status);
    d.Availability = std::string(models::kAvailabilityOnline);
    d.Subscriptions = {{"user", "old-" + id}};
    ASSERT_TRUE(storage->Devices()->InsertOne(ctx, d));
  }

  // The lookup has two layers, the query's outcome and whether a document was found. Both are
  // checked before the double dereference; on failure the test is marked failed and goes on with
  // an empty device.
  models::Device Stored(const std::string& id) {
    auto d = storage->Devices()->FindOne(ctx, filter::NewFilters(filter::WhereID().Equal(id)));
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : models::Device{};
  }

  models::SystemSetting Settings() {
    auto s = storage->SystemSettings()->FindOne(ctx, filter::NewFilters(), option::NewFindOptions());
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : models::SystemSetting{};
  }

  // A watcher whose interfaces and responders live in `ns`.
  std::unique_ptr<InterfaceWatcher> Watcher(Namespace& ns) {
    // Both callbacks enter the namespace for each call and hold `ns` by reference, so the
    // namespace must outlive the watcher. Tests get this by declaring it first, since locals are
    // destroyed in reverse order.
    return std::make_unique<InterfaceWatcher>(
        storage, std::make_shared<testing::FakeIntegrator>(calls), log_,
        [&ns](const mdns::Service& s, const models::NetInterface& i) {
          return ns.Run([&] { return mdns::StartOn(s, i); });
        },
        [&ns] { return ns.Run(getLocalAddresses); });
  }

  std::vector<std::string> Interfaces() {
    std::vector<std::string> out;
    for (const auto& d : Settings().Inner.InterfaceDescriptions)
      out.push_back(d.Iface.Name + "=" + mdns::IPv4Text(d.IP));
    return out;
  }

  context::Context ctx = context::Background();
  dal::mgo::PersistentPtr storage;
  // Shared with the fake integrator, so a test can script failures and read the recorded calls
  // after the watcher has taken the integrator over.
  std::shared_ptr<testing::Calls> calls = std::make_shared<testing::Calls>();
};

// Runs four checks on one watcher, since what it remembers between runs is under test: a first
// start, a move with a new interface, a removal, and a run with no interface left.
TEST_F(WatcherTest, FollowsAddedChangedAndRemovedInterfaces) {
  Namespace ns;
  ASSERT_TRUE(ns.ok()) << "no network namespace can be made here";
  // Both ends are brought up because a veth end has no carrier while its peer is down.
  ASSERT_TRUE(ns.Ip("link add a0 type veth peer name a1") && ns.Ip("addr add 10.7.0.1/24 dev a0") &&
              ns.Ip("addr add 10.7.0.9/24 dev a0") && ns.Ip("link set a0 up") && ns.Ip("link set a1 up"));
  // Three cases for the later move: "door" must follow a0, "paired" sits on a0 but has another
  // status, and "elsewhere" already holds the address b0 will appear with.
  AddDevice("door", "a0", "10.7.0.1", models::kDeviceActivated);
  AddDevice("paired", "a0", "10.7.0.1", models::kDeviceAuthenticated);
  AddDevice("elsewhere", "b0", "10.8.0.1", models::kDeviceActivated);
  auto watcher = Watcher(ns);

  // a1 has no IPv4 address, loopback is left out; only a0's first address counts.
  ASSERT_EQ(watcher->Initialize(), nullptr);
  EXPECT_EQ(Interfaces(), std::vector<std::string>{"a0=10.7.0.1"});
  auto first = Settings().Inner;
  ASSERT_EQ(first.InterfaceDescriptions.size(), 1u);
  EXPECT_EQ(first.InterfaceDescriptions[0].Iface.MTU, 1500);
  EXPECT_EQ(first.InterfaceDescriptions[0].Iface.HardwareAddr.size(), 6u);
  // The mask 5 keeps bits 1 and 4; a result of 1 means the first is set and the second clear.
  EXPECT_EQ(first.InterfaceDescriptions[0].Iface.Flags & 5, 1);  // up, not loopback
  EXPECT_NE(first.PKI.PublicKey, B("old cert"));
  // At the first check "door" already has a0's address, so no terminal is called.
  EXPECT_TRUE(calls->Lines().empty());
  EXPECT_EQ(log_->Count(Level::Info, "mDNS server initialized with service tag kova on interface a0 to 10.7.0.1:5001"),
            1u);

  // a0 moves; b0 appears.
  ASSERT_TRUE(ns.Ip("addr flush dev a0") && ns.Ip("addr add 10.7.0.2/24 dev a0") &&
              ns.Ip("link add b0 type veth peer name b1") && ns.Ip("addr add 10.8.0.1/24 dev b0") &&
              ns.Ip("link set b0 up") && ns.Ip("link set b1 up"));
  ASSERT_EQ(watcher->CronTarget(ctx), nullptr);
  EXPECT_EQ(Interfaces(), (std::vector<std::string>{"a0=10.7.0.2", "b0=10.8.0.1"}));
  // The whole list is compared, which fixes the order of the calls and also shows that only "door"
  // caused them.
  EXPECT_EQ(calls->Lines(), (std::vector<std::string>{"unsubscribe user=old-door;", "subscribe 1", "health"}));
  models::Device door = Stored("door");
  EXPECT_EQ(door.KOVAServerIP, "10.7.0.2");
  // The old map is replaced, not merged: "user" has a new id and "old-door" is gone.
  EXPECT_EQ(door.Subscriptions, (std::map<std::string, std::string>{{"config", "c1"}, {"user", "u1"}}));
  EXPECT_EQ(door.IP, "10.0.0.99:8080");
  // Not activated, or already at its interface's address: untouched.
  EXPECT_EQ(Stored("paired").KOVAServerIP, "10.7.0.1");
  EXPECT_EQ(Stored("elsewhere").Subscriptions, (std::map<std::string, std::string>{{"user", "old-elsewhere"}}));
  EXPECT_EQ(
      log_->Count(Level::Info, "mDNS server re-initialized with service tag kova on interface a0 to 10.7.0.2:5001"),
      1u);
  EXPECT_EQ(log_->Count(Level::Info, "mDNS server initialized with service tag kova on interface b0 to 10.8.0.1:5001"),
            1u);
  EXPECT_EQ(log_->Count(Level::Debug, "starting InterfaceWatcher cron"), 1u);
  EXPECT_EQ(log_->Count(Level::Debug, "finished InterfaceWatcher cron"), 1u);

  // a0 goes away: its responder stops, its terminals are left alone.
  ASSERT_TRUE(ns.Ip("link del a0"));
  ASSERT_EQ(watcher->CronTarget(ctx), nullptr);
  EXPECT_EQ(Interfaces(), std::vector<std::string>{"b0=10.8.0.1"});
  EXPECT_EQ(log_->Count(Level::Info, "mDNS server on interface a0 was shutdown. Interface no longer exists"), 1u);
  // The recorded calls add up over the test, so three in total means this run made none.
  EXPECT_EQ(calls->Lines().size(), 3u);

  // Nothing left: the run changes nothing.
  ASSERT_TRUE(ns.Ip("link del b0"));
  auto before = Settings();
  ASSERT_EQ(watcher->CronTarget(ctx), nullptr);
  // An empty interface list is logged as an error, yet the run returns no error and keeps the last
  // stored list and certificate.
  EXPECT_EQ(log_->Count(Level::Error, "no active network interfaces found"), 1u);
  EXPECT_EQ(Settings().Inner.PKI.PublicKey, before.Inner.PKI.PublicKey);
  EXPECT_EQ(Interfaces(), std::vector<std::string>{"b0=10.8.0.1"});
}

// Four terminals need the same move, and one is unreachable, one fails and two succeed. The
// responder fails as well, so the test shows that later steps still run and that a second check
// picks up what is left.
TEST_F(WatcherTest, OneFailingTerminalDoesNotStopTheOthers) {
  for (const char* id : {"t1", "t2", "t3", "t4"}) AddDevice(id, "eth9", "10.1.0.1", models::kDeviceActivated);
  calls->offline = {1};  // t1 cannot be called: left for the next run, not a failure
  // Both sets hold 1 but hit different terminals: t1 is dropped before it subscribes, so the first
  // subscription attempted is t2's.
  calls->failing = {1};  // t2's subscription fails
  Descriptions list{{{10, 1, 0, 2}, models::NetInterface{9, 1500, "eth9", {}, 19}}};
  InterfaceWatcher watcher(
      storage, std::make_shared<testing::FakeIntegrator>(calls), log_,
      [](const mdns::Service&, const models::NetInterface&) -> errors::Result<mdns::ResponderPtr> {
        return errors::error(errors::New("no multicast here"));
      },
      [list] { return errors::Result<Descriptions>(list); });
  auto before = Settings().Inner.PKI.PublicKey;

  errors::error err = watcher.checkInterfaceChanges(ctx);
  ASSERT_NE(err, nullptr);
  std::string text = errors::Text(err);
  EXPECT_NE(text.find("no multicast here"), std::string::npos) << text;
  EXPECT_NE(text.find("Device does not respond"), std::string::npos) << text;

  // A terminal that was not moved keeps its old address, and that mismatch is what makes the next
  // run try it again.
  EXPECT_EQ(Stored("t1").KOVAServerIP, "10.1.0.1");
  EXPECT_EQ(Stored("t2").KOVAServerIP, "10.1.0.1");
  EXPECT_EQ(Stored("t3").KOVAServerIP, "10.1.0.2");
  EXPECT_EQ(Stored("t4").KOVAServerIP, "10.1.0.2");
  EXPECT_EQ(log_->Count(Level::Error, "calling quarvel integration on actualize devices watcher check"), 1u);
  EXPECT_EQ(log_->Count(Level::Error, "actualizing terminal t2"), 1u);
  // The settings and the certificate are still brought up to date.
  EXPECT_EQ(Interfaces(), std::vector<std::string>{"eth9=10.1.0.2"});
  EXPECT_NE(Settings().Inner.PKI.PublicKey, before);

  // The next run retries the two left behind and the responder that did not start.
  calls->offline.clear();
  calls->failing.clear();
  // Only t1 and t2 still differ from the list now. The starter keeps failing, so an error is
  // expected although both terminals succeed.
  err = watcher.checkInterfaceChanges(ctx);
  EXPECT_NE(errors::Text(err).find("no multicast here"), std::string::npos);
  EXPECT_EQ(Stored("t1").KOVAServerIP, "10.1.0.2");
  EXPECT_EQ(Stored("t2").KOVAServerIP, "10.1.0.2");
}

}  // namespace
}  // namespace kova::interface_watcher
