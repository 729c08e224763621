/*
 * Checks the template comparison on plain values, and the template component against a storage
 * opened for each test. One template and one terminal configuration are built to match; tests then
 * alter a single side and expect the match to be lost. The fixture also holds a devices component
 * over the same storage, because deleting a template together with its links goes through that
 * component and the result is read back from the terminal records.
 */
#include "pkg/component/device_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/component/devices.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using integrations::models::QuarvelDeviceConfigResponse;

// Values are mostly set away from zero, false and empty, so a field that was lost in storage or
// skipped by the comparison is likely to show. The facility code flag is left at its default.
models::DeviceConfigTemplate Template(std::string name) {
  models::DeviceConfigTemplate t;
  t.Name = std::move(name);
  t.Display.DisplayBrightness = 120;
  t.Volume.SoundVolume = 7;
  t.Language.Language = "fr";
  t.FakeEyeDetection.FakeEyeDetection = true;
  t.DateTimeConfig = {"Europe/Paris", true, "pool.ntp.org", 24};
  t.WiegandConfig.EnableWiegandIn = true;
  t.WiegandConfig.WiegandInFormatIDs = {"w1", "w2"};
  t.WiegandConfig.EnableWiegandOut = true;
  t.WiegandConfig.WiegandOutPulseWidthInterval = "40us/2000us";
  return t;
}

// A terminal configuration that matches Template().
QuarvelDeviceConfigResponse Matching() {
  QuarvelDeviceConfigResponse c;
  c.Language = "fr";
  c.DisplayBrightness = 120;
  c.SoundVolume = 7;
  c.FakeEyeDetection = true;
  c.Timezone = "Europe/Paris";
  c.AutomaticDateTime = true;
  c.NTP = "pool.ntp.org";
  c.DateFormat = 24;
  // Positional, so the order matters: input on, its format ids, facility code not ignored, output
  // on, pulse timing. Each must agree with Template().
  c.DeviceWiegandSetting = {true, {"w1", "w2"}, false, true, "40us/2000us"};
  return c;
}

TEST(CompareConfigs, EverySettingOfTheTemplateCountsAndNothingElse) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(QuarvelDeviceConfigResponse&);
    bool same;
  };
  const Case cases[] = {
      {"identical", [](QuarvelDeviceConfigResponse&) {}, true},
      {"clock and network are not compared",
       [](QuarvelDeviceConfigResponse& c) {
         // None of these five fields has a counterpart in the comparison, so changing all of them
         // at once must still give a match.
         c.Time = "2026-01-01T10:00:00";
         c.DHCP = true;
         c.IPAddress = "10.0.0.9";
         c.LensDetection = true;
         c.SoftwareVersion = "9.9.9";
       },
       true},
      {"language letter case", [](QuarvelDeviceConfigResponse& c) { c.Language = "FR"; }, false},
      {"brightness", [](QuarvelDeviceConfigResponse& c) { c.DisplayBrightness = 121; }, false},
      {"volume", [](QuarvelDeviceConfigResponse& c) { c.SoundVolume = 0; }, false},
      {"fake-eye detection", [](QuarvelDeviceConfigResponse& c) { c.FakeEyeDetection = false; }, false},
      {"time zone", [](QuarvelDeviceConfigResponse& c) { c.Timezone = "UTC"; }, false},
      {"automatic time", [](QuarvelDeviceConfigResponse& c) { c.AutomaticDateTime = false; }, false},
      {"time server", [](QuarvelDeviceConfigResponse& c) { c.NTP = "time.example"; }, false},
      {"date format", [](QuarvelDeviceConfigResponse& c) { c.DateFormat = 12; }, false},
      {"format ids in another order",
       [](QuarvelDeviceConfigResponse& c) {
         // Same ids, same length, only swapped: this separates an ordered comparison from a
         // comparison of sets.
         c.DeviceWiegandSetting.WiegandInFormatIDs = {"w2", "w1"};
       },
       false},
      {"one format id fewer",
       [](QuarvelDeviceConfigResponse& c) { c.DeviceWiegandSetting.WiegandInFormatIDs = {"w1"}; }, false},
      {"facility code ignored",
       [](QuarvelDeviceConfigResponse& c) { c.DeviceWiegandSetting.WiegandInIgnoreFacilityCode = true; }, false},
      {"output off", [](QuarvelDeviceConfigResponse& c) { c.DeviceWiegandSetting.EnableWiegandOut = false; }, false},
      {"input off", [](QuarvelDeviceConfigResponse& c) { c.DeviceWiegandSetting.EnableWiegandIn = false; }, false},
      {"pulse timing",
       [](QuarvelDeviceConfigResponse& c) { c.DeviceWiegandSetting.WiegandOutPulseWidthInterval = "100us/1000us"; },
       false},
  };
  const auto t = Template("site");
  for (const auto& c : cases) {
    // Built afresh for each case, so that one case's change cannot carry over and hide the effect
    // of the next.
    auto config = Matching();
    c.change(config);
    EXPECT_EQ(CompareConfigs(t, config), c.same) << c.name;
  }
}

class DeviceConfigTest : public dal::mgo::testing::StorageTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before its storage is opened. A fatal failure in here
    // makes the test body be skipped, so tests may use `storage` without checking it.
    StorageTest::SetUp();
    storage = Open();
    ASSERT_NE(storage, nullptr);
    templates = NewDeviceConfigComponent(storage);
    devices = NewDevicesComponent(storage, nullptr, log_);
  }

  std::string Created(const std::string& name) {
    auto id = templates->Create(ctx, Template(name));
    // A non-fatal check, since the fatal ones cannot be used in a function that returns a value.
    // On failure the caller gets an empty id and the test goes on, already marked as failed.
    EXPECT_TRUE(id.ok()) << errors::Text(id.err());
    return id.ok() ? *id : "";
  }

  std::string Linked(const std::string& name, std::optional<models::DeviceNamedConfig> link) {
    models::Device d;
    d.DeviceName = name;
    d.NamedConfig = std::move(link);
    // Inserted straight through the repository, so a terminal can be given any link, without a
    // check that the template exists.
    auto id = storage->Devices()->InsertOne(ctx, d);
    EXPECT_TRUE(id.ok()) << errors::Text(id.err());
    return id.ok() ? *id : "";
  }

  std::optional<models::DeviceNamedConfig> LinkOf(const std::string& device) {
    auto d = devices->Get(ctx, filter::ByID(device));
    // No link and no record both give an empty optional, so a missing record is reported as a
    // failure here and cannot pass for an unlinked terminal.
    EXPECT_TRUE(d.ok() && d->has_value());
    return d.ok() && d->has_value() ? (*d)->NamedConfig : std::nullopt;
  }

  context::Context ctx = context::Background();
  dal::mgo::PersistentPtr storage;
  DeviceConfigComponentPtr templates;
  DevicesComponentPtr devices;
};

TEST_F(DeviceConfigTest, NamesAreUniqueExactlyEvenWhenCreationsRace) {
  const auto id = Created("Lobby");
  EXPECT_EQ(id.size(), 20u);
  auto again = templates->Create(ctx, Template("Lobby"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(errors::CodeOf(again.err()), errors::cause::ConfigTemplateExist);
  EXPECT_FALSE(Created("lobby").empty()) << "names differing in case are different names";

  // Atomic because all six threads may increment it.
  std::atomic<int> made{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 6; ++i) {
    racers.emplace_back([&] {
      // All six ask for the same name. Whichever takes the lock first inserts it; the other five
      // then find it and are refused, so the count ends at 1.
      if (templates->Create(ctx, Template("Gate")).ok()) ++made;
    });
  }
  // Every thread must be joined before the count is read, and before the locals they capture by
  // reference go out of scope.
  for (auto& t : racers) t.join();
  EXPECT_EQ(made.load(), 1);

  auto stored = templates->Get(ctx, ByTemplateID(id));
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const auto& t = **stored;
  EXPECT_EQ(t.Name, "Lobby");
  EXPECT_EQ(t.DateTimeConfig.NTP, "pool.ntp.org");
  // The cast views the field as a plain vector, so that it can be compared with one.
  EXPECT_EQ(static_cast<const std::vector<std::string>&>(t.WiegandConfig.WiegandInFormatIDs),
            (std::vector<std::string>{"w1", "w2"}));
  EXPECT_NE(t.CreatedAt, shared::record::Time{});
  // Equal times show that both come from one moment at creation, and the line above shows that
  // they were set at all.
  EXPECT_EQ(t.CreatedAt, t.UpdatedAt);
}

TEST_F(DeviceConfigTest, ListWithCountCountsEveryMatchBeyondThePage) {
  // Names T0 to T4. Skipping four leaves one for a page of up to two, while the count must still
  // be 5.
  for (int i = 0; i < 5; ++i) Created("T" + std::to_string(i));
  auto page =
      templates->ListWithCount(ctx, filter::NewFilters(), option::NewFindOptions(option::Skip(4), option::Limit(2)));
  ASSERT_TRUE(page.ok()) << errors::Text(page.err());
  EXPECT_EQ(page->first.size(), 1u);
  EXPECT_EQ(page->second, 5);
  // A lone "(" is not a valid regular expression. Success with zero matches shows that the text
  // was not used as a pattern, and that a count of nothing is not an error.
  auto none =
      templates->ListWithCount(ctx, filter::NewFilters(filter::Where("name").Match("(")), option::NewFindOptions());
  ASSERT_TRUE(none.ok()) << "a search text is taken literally";
  EXPECT_EQ(none->second, 0);
}

TEST_F(DeviceConfigTest, ALinkHoldsOnlyWhileItsTemplateExistsAndMatches) {
  const auto id = Created("Lobby");
  models::Device device;
  // No link on the record, so the answer is none even though the configuration would match the
  // stored template.
  EXPECT_EQ(*templates->CheckLink(ctx, device, Matching()), std::nullopt);
  device.NamedConfig = models::DeviceNamedConfig{id, "Lobby"};
  auto kept = templates->CheckLink(ctx, device, Matching());
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(kept->has_value());
  EXPECT_EQ((*kept)->ID, id);
  auto other = Matching();
  // The template still exists here, so only the comparison can drop the link.
  other.NTP = "time.example";
  EXPECT_EQ(*templates->CheckLink(ctx, device, other), std::nullopt);
  // As long as a real id, 20 characters, so the lookup fails because nothing is stored under it
  // and not because of its length.
  device.NamedConfig = models::DeviceNamedConfig{"gone0000000000000000", "Old"};
  auto gone = templates->CheckLink(ctx, device, Matching());
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, std::nullopt) << "a link to a template that no longer exists is dropped";
}

TEST_F(DeviceConfigTest, DeletingATemplateUnlinksItsTerminalsOnly) {
  const auto id = Created("Lobby");
  const auto keep = Created("Gate");
  std::vector<std::string> linked;
  for (int i = 0; i < 3; ++i) linked.push_back(Linked("t" + std::to_string(i), models::DeviceNamedConfig{id, "Lobby"}));
  // Linked to the second template, as a control: an unlink that ignored the template id would
  // clear this one too.
  const auto other = Linked("other", models::DeviceNamedConfig{keep, "Gate"});

  // Asked of the devices component and not of `templates`, whose Delete removes only the template
  // and leaves terminal records alone.
  ASSERT_EQ(devices->DeleteConfigTemplate(ctx, id), nullptr);
  for (const auto& d : linked) EXPECT_EQ(LinkOf(d), std::nullopt) << d;
  auto still = LinkOf(other);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->ID, keep);
  // The lookup must succeed and be empty; a store error would not prove that the template was
  // deleted.
  auto gone = templates->Get(ctx, ByTemplateID(id));
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

}  // namespace
}  // namespace kova::component
