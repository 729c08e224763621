// A terminal's own Wiegand setting changed on simulated terminals, with its audit entries.
#include "pkg/component/device_wiegand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/api/models/devices.h"
#include "pkg/component/fixture_test.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/io-engine/engine.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace json = boost::json;

// Every switch on, with the given formats.
api::models::UpdateWiegandConfigRequest Request(std::vector<std::string> ids) {
  // Each value differs from that of an untouched request, so a later request that leaves a field
  // out shows up as a change.
  api::models::UpdateWiegandConfigRequest r;
  r.EnableWiegandIn = true;
  r.WiegandInFormatIDs = std::move(ids);
  r.WiegandInIgnoreFacilityCode = true;
  r.EnableWiegandOut = true;
  r.WiegandOutPulseWidthInterval = "100us/1000us";
  return r;
}

// Runs the component on two simulated terminals with stored formats and a stored audit log. Tests
// compare three views of one change: the answer of the call, the setting the terminal holds, and
// the newest audit entry.
class DeviceWiegandTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 2});
    auto push = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    auto events = NewEventLogComponent(storage_, push, client_, fleet_->log());
    // The values fill DeviceWiegandDeps by position: devices, formats, audit, integrator, logger.
    // A new member in the struct must be matched here in the same place.
    service_ = NewDeviceWiegandComponent(
        {NewDevicesComponent(storage_, client_, fleet_->log()), NewWiegandInSettingsComponent(storage_, push, events),
         NewAuditLogsComponent(storage_->AuditLogs(), io_engine::NewEngine(), fleet_->log()), client_, fleet_->log()});
    // Kept in the order storage gives them without a sort. The tests pick formats by index and
    // expect the audited names in this same order.
    auto formats = storage_->WiegandInSettings()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
    ASSERT_TRUE(formats.ok());
    formats_ = *formats;
  }

  // The "modify_device" entries, oldest first.
  models::AuditLogs Audits() {
    // Ascending by creation time, so back() is the newest entry; this holds only when calls are
    // kept apart with Tick.
    auto found =
        storage_->AuditLogs()->Find(ctx_, filter::NewFilters(filter::Where("auditAction").Equal("modify_device")),
                                    option::NewFindOptions(option::Sort("createdAt").Asc()));
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::AuditLogs{};
  }
  static std::string ResultOf(const models::AuditLog& entry) { return entry.Result.value_or(models::Result{}); }
  static json::object Details(const models::AuditLog& entry, const char* side) {
    // An entry without details and a side that is not an object both read as empty, so a test can
    // check for "nothing recorded" in one way. Details that lack the side altogether make at()
    // throw.
    if (!entry.Details) return {};
    auto text = shared::record::ToJson(*entry.Details);
    EXPECT_TRUE(text.ok());
    auto value = json::parse(*text).as_object().at(side);
    return value.is_object() ? value.as_object() : json::object{};
  }
  // Read from the simulated terminal's own state, so it shows what arrived there and not what the
  // component answered.
  json::object TerminalSetting(std::size_t i) { return State(i).at("config").at("deviceWiegandSetting").as_object(); }
  // Entries of one millisecond would sort in any order.
  static void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

  DeviceWiegandComponentPtr service_;
  models::WiegandInSettingsPlural formats_;
};

TEST_F(DeviceWiegandTest, TheRequestReplacesTheTerminalSettingAndTheAuditNamesTheFormats) {
  auto d = Activated(0);
  ASSERT_GE(formats_.size(), 3u);
  // Given out of storage order, and with an id that names no stored format.
  auto sent = service_->UpdateWiegandConfig(ctx_, d.ID, Request({formats_[2].ID, "gone-format", formats_[0].ID}));
  ASSERT_TRUE(sent.ok()) << errors::Text(sent.err());
  // The answer keeps the given order and the unknown id; only the audit entry looks the ids up.
  EXPECT_EQ(sent->WiegandInFormatIDs, (std::vector<std::string>{formats_[2].ID, "gone-format", formats_[0].ID}));
  auto on = TerminalSetting(0);
  EXPECT_EQ(on.at("wiegandInFormatIDs").as_array().size(), 3u) << "ids are sent as given";
  EXPECT_EQ(on.at("wiegandOutPulseWidthInterval").as_string(), "100us/1000us");
  EXPECT_TRUE(on.at("enableWiegandOut").as_bool());

  Tick();
  // Everything but the input switch is left unset. As the terminal now has all switches on, each
  // field that falls back shows that the request replaced it.
  api::models::UpdateWiegandConfigRequest inputOnly;
  inputOnly.EnableWiegandIn = true;
  sent = service_->UpdateWiegandConfig(ctx_, d.ID, inputOnly);
  ASSERT_TRUE(sent.ok()) << errors::Text(sent.err());
  EXPECT_TRUE(sent->WiegandInFormatIDs.empty());
  auto off = TerminalSetting(0);
  EXPECT_TRUE(off.at("enableWiegandIn").as_bool());
  EXPECT_FALSE(off.at("enableWiegandOut").as_bool()) << "a key left out turns its switch off";
  EXPECT_FALSE(off.at("wiegandInIgnoreFacilityCode").as_bool());
  EXPECT_EQ(off.at("wiegandOutPulseWidthInterval").as_string(), "");
  // An empty list may be held as null or as an empty array, and both count as no formats.
  EXPECT_TRUE(off.at("wiegandInFormatIDs").is_null() || off.at("wiegandInFormatIDs").as_array().empty());

  auto entries = Audits();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(ResultOf(e), "success");
    ASSERT_TRUE(e.DeviceInfo);
    EXPECT_EQ(e.DeviceInfo->ID, d.ID);
  }
  // Formats 2 and 0 were sent in that order with an unknown id between them, yet the names are
  // expected as 0, 2.
  const json::array names{json::string(formats_[0].Name), json::string(formats_[2].Name)};
  EXPECT_EQ(Details(entries[0], "currentValue").at("wiegandInFormatNames").as_array(), names)
      << "names in storage order, none for the unknown id";
  EXPECT_FALSE(Details(entries[0], "currentValue").contains("wiegandInFormatIDs")) << "ids are listed by name only";
  // The second call read its old value from the terminal, so this must match what the first call
  // sent.
  auto old = Details(entries[1], "oldValue");
  EXPECT_EQ(old.at("wiegandInFormatNames").as_array(), names);
  EXPECT_TRUE(old.at("enableWiegandOut").as_bool());
  EXPECT_FALSE(old.contains("enableWiegandIn")) << "unchanged fields are not recorded";
}

// The three cases stop at successive points: no record, a record that says offline, and a terminal
// whose answer cannot be parsed. The later two have a record by then, so their entries name the
// terminal; `resource` tells which.
TEST_F(DeviceWiegandTest, RefusalsAreAuditedAsFailed) {
  auto garbled = Activated(0);
  // Only the GET is spoiled. A PUT would still be accepted, which gives the check for sent PUTs at
  // the end its meaning.
  Faults(0, R"({"rules":[{"path":"/v1/config/wiegand","method":"GET","body":"not json"}]})");
  auto offline = Activated(1, models::kAvailabilityOffline);
  struct Case {
    std::string id;
    errors::cause::Code cause;
    bool resource;
  };
  for (const auto& c :
       {Case{"nosuchdevice", errors::cause::DeviceNotFound, false},
        Case{offline.ID, errors::cause::DeviceOffline, true}, Case{garbled.ID, errors::cause::InternalError, true}}) {
    Tick();
    auto sent = service_->UpdateWiegandConfig(ctx_, c.id, Request({formats_[0].ID}));
    ASSERT_FALSE(sent.ok()) << c.id;
    EXPECT_TRUE(errors::IsCause(sent.err(), {c.cause})) << errors::Text(sent.err());
    auto entry = Audits().back();
    EXPECT_EQ(ResultOf(entry), "failed") << c.id;
    // A missing DeviceInfo and one with an empty id both count as naming no terminal.
    EXPECT_EQ(entry.DeviceInfo && !entry.DeviceInfo->ID.empty(), c.resource) << c.id;
    // Each case fails before the old setting is filled in, so two empty settings are compared and
    // no field differs.
    EXPECT_TRUE(Details(entry, "oldValue").empty() && Details(entry, "currentValue").empty()) << c.id;
  }
  EXPECT_TRUE(Requests(1).empty()) << "an offline terminal is not called";
  for (const auto& r : Requests(0))
    EXPECT_NE(r.at("method").as_string(), "PUT") << "nothing is sent after a bad answer";
}

TEST_F(DeviceWiegandTest, AnOldTerminalGetsNothingAndOneThatDoesNotTakeTheSettingFails) {
  auto old = Activated(1);
  // The stored version decides, not the one the terminal runs. "1.1.9" lies just below the 1.2.0
  // limit.
  ASSERT_FALSE(storage_->Devices()->UpdateOne(
      ctx_, filter::ByID(old.ID),
      dal::queries::update::NewUpdate(dal::queries::update::Field("softwareVersion").Set(std::string("1.1.9")))));
  auto sent = service_->UpdateWiegandConfig(ctx_, old.ID, Request({formats_[1].ID}));
  ASSERT_TRUE(sent.ok()) << errors::Text(sent.err());
  EXPECT_EQ(sent->WiegandOutPulseWidthInterval, "100us/1000us") << "the request's values are answered";
  EXPECT_EQ(ResultOf(Audits().back()), "success");
  // The old value is an empty setting, as nothing was read. Its switch is off while the request
  // turns it on, so the field differs and is recorded.
  EXPECT_FALSE(Details(Audits().back(), "oldValue").at("enableWiegandIn").as_bool());
  EXPECT_TRUE(Requests(1).empty()) << "software before 1.2.0 gets no Wiegand call";

  auto d = Activated(0);
  struct Case {
    const char* name;
    std::string faults;
  } cases[] = {
      {"unreachable", R"({"offline":"refuse"})"},
      {"503", R"({"rules":[{"path":"/v1/config/wiegand","method":"PUT","status":503}]})"},
      {"refused with a status", R"({"rules":[{"path":"/v1/config/wiegand","method":"PUT","status":400}]})"},
      {"refused with a result code", R"({"rules":[{"path":"/v1/config/wiegand","method":"PUT","result":42}]})"},
  };
  // The first fault hits the read as well as the send, the other three only the PUT. A failed read
  // counts as an empty setting, so in all four it is the send that makes the call fail, and each
  // must give the same cause.
  for (const auto& c : cases) {
    Faults(0, c.faults);
    Tick();
    auto refused = service_->UpdateWiegandConfig(ctx_, d.ID, Request({formats_[1].ID}));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_TRUE(errors::IsCause(refused.err(), {errors::cause::DeviceNotRespond})) << errors::Text(refused.err());
    EXPECT_EQ(ResultOf(Audits().back()), "failed") << c.name;
  }
  // Each refused request would have turned this switch on.
  EXPECT_FALSE(TerminalSetting(0).at("enableWiegandOut").as_bool()) << "the terminal kept its setting";
}

}  // namespace
}  // namespace kova::component
