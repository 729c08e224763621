// Opening a terminal: its live configuration, the template link and the stored versions, over a
// devdb storage and simulated terminals.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/component/device_view.h"
#include "pkg/component/fixture_test.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;

// A template that a freshly started simulated terminal runs.
models::DeviceConfigTemplate SimulatorTemplate() {
  // The base for the link checks: stored as it is, the link survives an Open, while one changed
  // field, such as another NTP host, is enough to make the terminal differ from it.
  models::DeviceConfigTemplate t;
  t.Name = "site";
  t.Language.Language = "en";
  t.Display.DisplayBrightness = 80;
  t.Volume.SoundVolume = 50;
  t.FakeEyeDetection.FakeEyeDetection = true;
  t.DateTimeConfig.Timezone = "UTC";
  t.DateTimeConfig.AutomaticDateTime = true;
  t.DateTimeConfig.NTP = "pool.ntp.org";
  t.DateTimeConfig.DateFormat = 0;
  return t;
}

// Runs the view component against one simulated terminal. devices_ and view_ share the fixture's
// storage and client, so a test can read back through Stored exactly what Open wrote, and through
// Requests what the terminal was asked.
class DeviceViewTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 1});
    devices_ = NewDevicesComponent(storage_, client_, fleet_->log());
    view_ = NewDeviceViewComponent(devices_, NewDeviceConfigComponent(storage_), client_, fleet_->log());
  }

  // Terminal 0 stored with other versions than it runs and linked to `tpl` (stored unless null).
  models::Device Linked(const std::optional<models::DeviceConfigTemplate>& tpl, std::string linkID = "") {
    auto d = Activated(0);
    // A stored template's new id replaces linkID. Without a template linkID is kept as passed,
    // which gives a link to a template that was never inserted.
    if (tpl) {
      auto id = storage_->DeviceConfigTemplate()->InsertOne(ctx_, *tpl);
      EXPECT_TRUE(id.ok());
      linkID = *id;
    }
    auto link = std::optional<models::DeviceNamedConfig>(models::DeviceNamedConfig{linkID, "site"});
    // UpdateOne gives back an error, so EXPECT_FALSE here means the write succeeded.
    EXPECT_FALSE(storage_->Devices()->UpdateOne(
        ctx_, filter::ByID(d.ID),
        update::NewUpdate(update::Field("namedConfig").Set(link), update::Field("softwareVersion").Set("0.0.1"))));
    // Read again because `d` was taken before the update and lacks the link and the version
    // "0.0.1".
    return Stored(d.ID);
  }
  models::Device Stored(const std::string& id) {
    auto found = storage_->Devices()->FindOne(ctx_, filter::ByID(id));
    EXPECT_TRUE(found.ok() && found->has_value());
    // A failed lookup marks the test as failed and gives an empty record, so the caller goes on
    // without dereferencing an empty result.
    return found.ok() && found->has_value() ? **found : models::Device{};
  }
  std::size_t ConfigReads() {
    std::size_t n = 0;
    // Adds 1 for an exact match and 0 otherwise, so longer paths under "/v1/config" are not
    // counted.
    for (const auto& r : Requests(0)) n += r.at("target").as_string() == "/v1/config";
    return n;
  }

  DevicesComponentPtr devices_;
  DeviceViewComponentPtr view_;
};

TEST_F(DeviceViewTest, GivesTheLiveConfigurationAndFollowsTheTerminalsVersions) {
  auto d = Linked(SimulatorTemplate());
  // Taken from the terminal itself before Open, so the expected version does not depend on what
  // Open answers. The record holds "0.0.1" at this point.
  const auto running = State(0).at("config").at("softwareVersion").as_string();
  auto view = view_->Open(ctx_, d.ID);
  ASSERT_TRUE(view.ok()) << errors::Text(view.err());
  EXPECT_EQ(view->config.DisplayBrightness, 80);
  EXPECT_EQ(view->config.IPAddress, "127.0.0.1");
  ASSERT_TRUE(view->device.NamedConfig) << "the terminal runs its template";
  EXPECT_EQ(view->device.SoftwareVersion, running);
  auto stored = Stored(d.ID);
  EXPECT_EQ(stored.SoftwareVersion, running);
  EXPECT_EQ(stored.HardwareVersion, view->config.HardwareVersion);
  EXPECT_EQ(stored.AndroidVersion, view->config.AndroidVersion);
  ASSERT_TRUE(stored.NamedConfig);
  EXPECT_EQ(stored.NamedConfig->ID, d.NamedConfig->ID);
  // One read has to serve the template check, the stored versions and the configuration given
  // back.
  EXPECT_EQ(ConfigReads(), 1u);
}

TEST_F(DeviceViewTest, DropsTheLinkWhenTheTerminalDiffersOrTheTemplateIsGone) {
  auto differs = SimulatorTemplate();
  differs.DateTimeConfig.NTP = "time.example";
  struct Case {
    const char* name;
    std::optional<models::DeviceConfigTemplate> tpl;
  };
  const Case cases[] = {{"a template the terminal no longer runs", differs}, {"a template that is gone", std::nullopt}};
  for (const auto& c : cases) {
    // The id passed here matters only for the second case; in the first, Linked overwrites it with
    // the id of the template it inserts.
    auto d = Linked(c.tpl, "gone0000000000000000");
    auto view = view_->Open(ctx_, d.ID);
    ASSERT_TRUE(view.ok()) << c.name << ": " << errors::Text(view.err());
    EXPECT_FALSE(view->device.NamedConfig) << c.name;
    auto after = Stored(d.ID);
    EXPECT_FALSE(after.NamedConfig) << c.name;
    // The second Open starts from a record without a link: it must succeed and must not bring the
    // link back.
    auto again = view_->Open(ctx_, d.ID);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_FALSE(again->device.NamedConfig) << c.name;
    // The next round stores terminal 0 again, so this round's record goes first.
    ASSERT_FALSE(storage_->Devices()->DeleteOne(ctx_, filter::ByID(d.ID)));
  }
}

// Open reads the record, waits for the terminal and then writes. If it wrote the whole record
// back, the address and name stored during the wait would return to their old values; the test
// holds the terminal's answer to make room for such a write.
TEST_F(DeviceViewTest, KeepsWhatOthersStoredWhileTheTerminalWasRead) {
  auto d = Linked(std::nullopt, "gone0000000000000000");
  Faults(0, R"({"delayMs":1000})");
  const auto& arrived = fleet_->terminal(0).counters().arrived;
  // Taken before the thread starts, so the request sent by Open is sure to show as a change of the
  // counter.
  const auto before = arrived.load();
  std::thread heartbeat([&] {
    // Stored while the terminal holds the read.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The deadline ends the wait when no request ever arrives; without it the join below would
    // hang.
    while (arrived.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(storage_->Devices()->UpdateOne(
        ctx_, filter::ByID(d.ID),
        update::NewUpdate(update::Field("ip").Set("127.0.0.1:1"), update::Field("deviceName").Set("renamed"))));
  });
  auto view = view_->Open(ctx_, d.ID);
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable ends the process.
  heartbeat.join();
  ASSERT_TRUE(view.ok()) << errors::Text(view.err());
  auto stored = Stored(d.ID);
  EXPECT_FALSE(stored.NamedConfig);
  EXPECT_EQ(stored.IP, "127.0.0.1:1");
  EXPECT_EQ(stored.DeviceName, "renamed");
}

TEST_F(DeviceViewTest, RefusalsStoreNothing) {
  auto offline = Linked(std::nullopt, "gone0000000000000000");
  ASSERT_FALSE(storage_->Devices()->UpdateOne(
      ctx_, filter::ByID(offline.ID),
      update::NewUpdate(update::Field("availability").Set(std::string(models::kAvailabilityOffline)))));
  auto refused = view_->Open(ctx_, offline.ID);
  EXPECT_TRUE(errors::IsCause(refused.err(), {errors::cause::DeviceOffline})) << errors::Text(refused.err());
  // The refusal rests on the stored availability alone, as the terminal saw no request.
  EXPECT_TRUE(Requests(0).empty());
  EXPECT_TRUE(Stored(offline.ID).NamedConfig) << "nothing is stored for an offline terminal";

  // Back online, the same record now gets past the availability check and reaches the terminal,
  // which answers its configuration read with 500.
  ASSERT_FALSE(storage_->Devices()->UpdateOne(
      ctx_, filter::ByID(offline.ID),
      update::NewUpdate(update::Field("availability").Set(std::string(models::kAvailabilityOnline)))));
  Faults(0, R"({"rules":[{"path":"/v1/config","status":500}]})");
  auto silent = view_->Open(ctx_, offline.ID);
  EXPECT_TRUE(errors::IsCause(silent.err(), {errors::cause::DeviceNotRespond})) << errors::Text(silent.err());
  // The link names a missing template, so a completed Open would have dropped it. That it is still
  // there shows the failed read stopped Open before any write.
  EXPECT_TRUE(Stored(offline.ID).NamedConfig);

  auto missing = view_->Open(ctx_, "nosuchdevice00000000");
  EXPECT_TRUE(errors::IsCause(missing.err(), {errors::cause::DeviceNotFound})) << errors::Text(missing.err());
}

}  // namespace
}  // namespace kova::component
