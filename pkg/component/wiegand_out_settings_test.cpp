// The Wiegand output settings stored through the settings service and pushed to simulated
// terminals; an offline terminal gets the change queued.
#include "pkg/component/wiegand_out_settings.h"

#include <gtest/gtest.h>

#include "pkg/component/event_log.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/system_settings.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

// Joins the real settings service, event log and push component over one storage and a fleet of
// two simulated terminals. The event log and the settings service share the same push component.
class WiegandOutSettingsTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 2});
    auto push = NewWiegandUpdateComponent(storage_, client_, fleet_->log());
    events_ = NewEventLogComponent(storage_, push, client_, fleet_->log());
    settings_ =
        newSystemSettings({.storage = storage_, .logger = fleet_->log(), .wiegandUpdate = push, .eventLogs = events_});
    // The tests pick formats by position: the storage must start with at least two, and the stored
    // output settings must name the first, since its name is expected as the old one.
    auto formats = storage_->WiegandInSettings()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
    ASSERT_TRUE(formats.ok());
    formats_ = *formats;
  }

  // Reads the document anew on each call, so a value taken before a change can be compared with
  // one taken after. A missing document is reported and gives empty settings, so the test can go
  // on.
  models::SystemSetting Stored() {
    auto doc = storage_->SystemSettings()->FindOne(ctx_, filter::NewFilters(), option::NewFindOptions());
    EXPECT_TRUE(doc.ok() && *doc);
    return doc.ok() && *doc ? **doc : models::SystemSetting{};
  }
  // A request that repeats the stored settings.
  api::models::SetWiegandOutSettingsRequest AsStored() {
    api::models::SetWiegandOutSettingsRequest r;
    EXPECT_FALSE(shared::mapper::MapStructThroughJSON(Stored().WiegandOutSettings, r));
    return r;
  }
  // Counts only PUT requests to the Wiegand policy, so other traffic to the terminal does not
  // disturb the expected numbers.
  std::size_t PolicyPushes(std::size_t i) {
    std::size_t n = 0;
    for (const auto& r : Requests(i)) {
      if (r.at("method").as_string() == "PUT" && r.at("target").as_string() == "/v1/policy/wiegand") ++n;
    }
    return n;
  }
  // Gives the events stored for one device, which is how the tests see what waits for an offline
  // terminal.
  models::EventLogs Queue(const std::string& deviceID) {
    auto found = storage_->EventLogs()->Find(ctx_, filter::NewFilters(filter::Where("deviceID").Equal(deviceID)),
                                             option::NewFindOptions());
    EXPECT_TRUE(found.ok());
    return found.ok() ? *found : models::EventLogs{};
  }

  EventLogComponentPtr events_;
  SystemSettingsPtr settings_;
  models::WiegandInSettingsPlural formats_;
};

// Terminal 0 is online and terminal 1 offline, so one change shows both paths: the first gets the
// new policy at once, the second gets an event in its queue.
TEST_F(WiegandOutSettingsTest, AChangeReachesEveryActivatedTerminalAndWaitsForTheOfflineOne) {
  auto online = Activated(0);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto request = AsStored();
  const auto before = Stored().WiegandOutSettings;
  // The format and the appended byte both change, so the names in the result and a nested value
  // can each be followed to the terminal.
  request.FormatID = formats_[1].ID;
  request.Recognized.AppendedByte = 7;
  auto change = settings_->SetWiegandOutSettings(ctx_, request);
  ASSERT_TRUE(change.ok()) << errors::Text(change.err());
  EXPECT_EQ(change->beforeName, formats_[0].Name);
  EXPECT_EQ(change->afterName, formats_[1].Name);
  EXPECT_TRUE(shared::record::Equal(change->before, before));
  EXPECT_TRUE(shared::record::Equal(change->after, Stored().WiegandOutSettings));
  EXPECT_EQ(Stored().WiegandOutSettings.Recognized.AppendedByte, 7);

  auto out = State(0).at("policy").at("wiegandOut").as_object();
  EXPECT_EQ(out.at("formatID").as_string(), formats_[1].ID);
  EXPECT_EQ(out.at("recognized").at("appendedByte").to_number<int>(), 7);
  // The policy carries every stored input format along with the output settings, not just the one
  // that was chosen.
  EXPECT_EQ(State(0).at("policy").at("wiegandFormats").as_array().size(), formats_.size());
  // The offline terminal must not be contacted at all; the change may show only in its queue.
  EXPECT_TRUE(Requests(1).empty());
  auto queued = Queue(offline.ID);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Event.Type, models::GlobalWiegandConfigUpdateSend);
  EXPECT_TRUE(Queue(online.ID).empty());

  // Repeating the stored settings sends nothing and queues nothing.
  fleet_->terminal(0).ResetRequests();
  ASSERT_TRUE(settings_->SetWiegandOutSettings(ctx_, AsStored()).ok());
  EXPECT_EQ(PolicyPushes(0), 0u);
  // The one event left is from the first change; a second would mean that the repeat was queued
  // too.
  EXPECT_EQ(Queue(offline.ID).size(), 1u);
}

TEST_F(WiegandOutSettingsTest, EveryKeyIsWrittenAndANullFacilityCodeIsAChange) {
  Activated(0);
  auto request = AsStored();
  // Without a stored code, clearing it below would be no change and the test would prove nothing
  // about null.
  ASSERT_TRUE(Stored().WiegandOutSettings.DefaultFacilityCode.has_value());
  request.DefaultFacilityCode.reset();
  request.NotVerified = {};
  ASSERT_TRUE(settings_->SetWiegandOutSettings(ctx_, request).ok());
  auto stored = Stored().WiegandOutSettings;
  EXPECT_FALSE(stored.DefaultFacilityCode.has_value());
  EXPECT_EQ(stored.NotVerified.Action, "");
  // The cleared code and the emptied group travel in one request, so they cause one push and not
  // two.
  EXPECT_EQ(PolicyPushes(0), 1u);
  EXPECT_FALSE(State(0).at("policy").at("wiegandOut").as_object().contains("defaultFacilityCode"))
      << "an absent default facility code is left out of the terminal's policy";
}

TEST_F(WiegandOutSettingsTest, AnUnknownFormatOrAMissingDocumentStoresNothing) {
  Activated(0);
  const auto before = Stored();
  auto request = AsStored();
  request.FormatID = "nosuchformat";
  // A valid change sent along with the unknown format, so a partial write would show in the
  // comparison below.
  request.Recognized.AppendedByte = 9;
  auto change = settings_->SetWiegandOutSettings(ctx_, request);
  ASSERT_FALSE(change.ok());
  EXPECT_TRUE(errors::IsCause(change.err(), {errors::cause::WiegandNotFound})) << errors::Text(change.err());
  EXPECT_TRUE(shared::record::Equal(Stored().WiegandOutSettings, before.WiegandOutSettings));
  EXPECT_EQ(PolicyPushes(0), 0u);

  ASSERT_FALSE(storage_->SystemSettings()->DeleteMany(ctx_, filter::NewFilters()));
  // The request now names a stored format, so the missing settings document is the only reason
  // left for it to fail.
  request.FormatID = formats_[0].ID;
  change = settings_->SetWiegandOutSettings(ctx_, request);
  ASSERT_FALSE(change.ok());
  EXPECT_TRUE(errors::IsCause(change.err(), {errors::cause::SettingsNotFound})) << errors::Text(change.err());
}

}  // namespace
}  // namespace kova::component
