#include "pkg/mdns/mdns.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/config/config.h"
#include "pkg/logger/testing.h"

namespace kova::mdns {
namespace {

using logger::Level;
using models::InterfaceDescription;

// The first number is the length of the name, so "A" and "B" share it. That does no harm here
// because MDNS tells interfaces apart by name.
InterfaceDescription On(const std::string& name, shared::record::Bytes ip) {
  return {std::move(ip), models::NetInterface{static_cast<int>(name.size()), 1500, name, {}, 19}};
}

// Responders that only remember what they were asked to announce.
struct Fleet {
  struct Fake final : Responder {
    explicit Fake(Fleet* f, std::string where) : fleet(f), where(std::move(where)) {}
    errors::error Shutdown() override {
      ++fleet->stops[where];
      return nullptr;
    }
    // Borrowed, so the Fleet must outlive any later call to Shutdown.
    Fleet* fleet;
    std::string where;
  };

  mdns::Starter Start() {
    // The function captures this, so the Fleet must stay where it is once Start was called.
    return [this](const Service& s, const models::NetInterface& iface) -> errors::Result<ResponderPtr> {
      std::string where = iface.Name + "@" + IPv4Text(shared::record::Bytes(s.ip.begin(), s.ip.end()));
      // Returns before anything is counted, so starts holds successful starts only.
      if (failing.count(where)) return errors::error(errors::New("cannot join " + where));
      services.push_back(s);
      ++starts[where];
      return ResponderPtr(std::make_shared<Fake>(this, where));
    };
  }

  std::set<std::string> failing;
  std::vector<Service> services;
  std::map<std::string, int> starts;
  std::map<std::string, int> stops;
};

class MDNSTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(config::LoadFrom({{"KVA_PORTSECURE", "5001"}}), nullptr); }
  // Loads an empty set so that the port of one test does not carry over to the next.
  void TearDown() override { ASSERT_EQ(config::LoadFrom({}), nullptr); }

  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  Fleet fleet;
  // Declared last because its initializer uses log and fleet, and members are initialized in order
  // of declaration.
  MDNS mdns{log, fleet.Start(), [] { return errors::Result<std::string>(std::string("door-host")); }};
};

TEST_F(MDNSTest, FollowsAddedChangedAndVanishedInterfaces) {
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 20}), On("B", {10, 0, 0, 7})}), nullptr);
  EXPECT_EQ(
      log->Messages(Level::Info),
      (std::vector<std::string>{"mDNS server initialized with service tag kova on interface A to 192.168.1.20:5001",
                                "mDNS server initialized with service tag kova on interface B to 10.0.0.7:5001"}));
  ASSERT_EQ(fleet.services.size(), 2u);
  const Service& s = fleet.services[0];
  EXPECT_EQ(s.instance, "door-host");
  EXPECT_EQ(s.service, "kova");
  EXPECT_EQ(s.domain, "local.");
  EXPECT_EQ(s.host, "door-host.");
  EXPECT_EQ(s.port, 5001);
  EXPECT_EQ(s.txt, std::vector<std::string>{"Kova Server"});

  // A has moved and B is gone. Actualize handles the list before the leftovers, so A's line is
  // logged ahead of B's.
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 21})}), nullptr);
  auto lines = log->Messages(Level::Info);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "mDNS server re-initialized with service tag kova on interface A to 192.168.1.21:5001");
  EXPECT_EQ(lines[3], "mDNS server on interface B was shutdown. Interface no longer exists");
  EXPECT_EQ(fleet.stops, (std::map<std::string, int>{{"A@192.168.1.20", 1}, {"B@10.0.0.7", 1}}));

  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 21})}), nullptr);
  EXPECT_EQ(log->Messages(Level::Info).size(), 4u);
  EXPECT_EQ(fleet.starts.size(), 3u);

  ASSERT_EQ(mdns.Shutdown(), nullptr);
  EXPECT_EQ(fleet.stops["A@192.168.1.21"], 1);
}

TEST_F(MDNSTest, APortThatIsNoNumberChangesNothing) {
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 20})}), nullptr);
  ASSERT_EQ(config::LoadFrom({{"KVA_PORTSECURE", "https"}}), nullptr);
  // The port is read before any responder is touched, so B is not started and A, though absent
  // from the list, is not stopped.
  EXPECT_NE(mdns.Actualize({On("B", {10, 0, 0, 7})}), nullptr);
  EXPECT_TRUE(fleet.stops.empty());
  EXPECT_EQ(fleet.starts.size(), 1u);
}

TEST_F(MDNSTest, AFailedSuccessorIsStartedAgainByTheNextRun) {
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 20}), On("B", {10, 0, 0, 7})}), nullptr);
  fleet.failing = {"A@192.168.1.21"};
  // A's new responder cannot start; B still moves to its new address.
  errors::error err = mdns.Actualize({On("A", {192, 168, 1, 21}), On("B", {10, 0, 0, 8})});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Text(err).find("cannot join A@192.168.1.21"), std::string::npos);
  EXPECT_EQ(fleet.starts["B@10.0.0.8"], 1);

  fleet.failing.clear();
  // The entry already holds the address .21, but its server is null, so this call starts it.
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 21}), On("B", {10, 0, 0, 8})}), nullptr);
  EXPECT_EQ(fleet.starts["A@192.168.1.21"], 1);
  // Back at the first address after another failure: still started again.
  fleet.failing = {"A@192.168.1.20"};
  // The responder at .21 is stopped first, then the start at .20 fails.
  EXPECT_NE(mdns.Actualize({On("A", {192, 168, 1, 20}), On("B", {10, 0, 0, 8})}), nullptr);
  fleet.failing.clear();
  ASSERT_EQ(mdns.Actualize({On("A", {192, 168, 1, 20}), On("B", {10, 0, 0, 8})}), nullptr);
  // One start from the first call and one from the last; the failed attempt in between is not
  // counted.
  EXPECT_EQ(fleet.starts["A@192.168.1.20"], 2);
  // The responder that failed to start is never stopped; each running one once.
  EXPECT_EQ(fleet.stops["A@192.168.1.20"], 1);
  EXPECT_EQ(fleet.stops["A@192.168.1.21"], 1);
}

TEST(StartResponder, RefusesAnIncompleteService) {
  Service s{"door-host", "kova", "local.", "door-host.", 5001, {127, 0, 0, 1}, {}};
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto change : {+[](Service& x) { x.instance.clear(); }, +[](Service& x) { x.service.clear(); },
                      +[](Service& x) { x.port = 0; }}) {
    // A fresh copy leaves just one field broken per case.
    Service bad = s;
    change(bad);
    EXPECT_FALSE(StartResponder(bad, 1));
  }
}

}  // namespace
}  // namespace kova::mdns
