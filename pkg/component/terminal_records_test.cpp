// The terminal records service and the global Wiegand push to every terminal, over a devdb
// storage and simulated terminals.
#include <gtest/gtest.h>

#include "pkg/component/pending_fixture_test.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/failure.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using testing::PendingTest;

// Terminal 0 is online, terminal 1 offline and terminal 2 only authenticated, so one push meets
// the three outcomes: sent, queued and skipped.
TEST_F(PendingTest, GlobalWiegandPushSendsQueuesAndSkips) {
  auto online = Activated(0);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto pairing = fleet_->Record(2);
  // The record goes straight into storage without an activation, so the push finds a known
  // terminal whose status is not the activated one.
  pairing.Status = std::string(models::kDeviceAuthenticated);
  ASSERT_TRUE(storage_->Devices()->InsertOne(ctx_, pairing).ok());

  // The push as a whole succeeds although one terminal cannot be reached, because the change for
  // that one waits in its queue.
  ASSERT_FALSE(wiegand_->GlobalWiegandSettingSendAll(ctx_, *events_));
  auto policy = State(0).at("policy").as_object();
  EXPECT_EQ(policy.at("wiegandFormats").as_array().size(), DefaultWiegandFormats().size());
  EXPECT_EQ(policy.at("wiegandFormats").as_array()[0].at("name").as_string(), DefaultWiegandFormats()[0].Name);
  EXPECT_TRUE(Requests(1).empty());
  EXPECT_TRUE(Requests(2).empty()) << "a terminal that is not activated is left out";
  ASSERT_EQ(Queue(offline.ID).size(), 1u);
  EXPECT_EQ(Queue(offline.ID)[0].Event.Type, models::GlobalWiegandConfigUpdateSend);
  // A delivered push leaves no queued event behind, so a later replay does not send it to the
  // online terminal again.
  EXPECT_TRUE(Queue(online.ID).empty());

  // The replay sends the settings stored now; a failed send keeps the change.
  ASSERT_FALSE(storage_->WiegandInSettings()->DeleteMany(ctx_, filter::NewFilters()));
  // The fault makes only the PUT on terminal 1 answer 500. Send then returns an error and the
  // event stays queued, so the count is still 1.
  Faults(1, R"({"rules":[{"path":"/v1/policy/wiegand","method":"PUT","status":500}]})");
  EXPECT_TRUE(events_->Send(ctx_, offline.ID));
  EXPECT_EQ(Queue(offline.ID).size(), 1u);
  Faults(1, "{}");
  // With the fault lifted the same event goes out and leaves the queue. The formats were deleted
  // after it was queued, so the empty array on the terminal proves that the replay reads the
  // settings at the time of sending.
  ASSERT_FALSE(events_->Send(ctx_, offline.ID));
  EXPECT_TRUE(Queue(offline.ID).empty());
  EXPECT_TRUE(State(1).at("policy").at("wiegandFormats").as_array().empty());
}

// Separates two kinds of failure on a terminal recorded as online: a 503 keeps the change for
// later, while a refusal by the terminal is returned to the caller.
TEST_F(PendingTest, AGlobalWiegandPushAnOnlineTerminalCannotTakeIsQueued) {
  auto d = Activated(0);
  Faults(0, R"({"rules":[{"path":"/v1/policy/wiegand","status":503}]})");
  ASSERT_FALSE(wiegand_->GlobalWiegandSettingSendAll(ctx_, *events_));
  ASSERT_EQ(Queue(d.ID).size(), 1u) << "kept for the terminal as for an offline one";
  EXPECT_EQ(Queue(d.ID)[0].Event.Type, models::GlobalWiegandConfigUpdateSend);
  Faults(0, "{}");
  ASSERT_FALSE(events_->Send(ctx_, d.ID));
  EXPECT_TRUE(Queue(d.ID).empty());
  EXPECT_EQ(State(0).at("policy").at("wiegandFormats").as_array().size(), DefaultWiegandFormats().size());

  // A 400 status and a result of 42 in the answer both count as refusals, so each must give an
  // error, an empty queue and a single warning.
  for (const char* refusal : {R"({"rules":[{"path":"/v1/policy/wiegand","status":400}]})",
                              R"({"rules":[{"path":"/v1/policy/wiegand","result":42}]})"}) {
    Faults(0, refusal);
    // The log is cleared on each pass so that the count of 1 below belongs to this refusal alone.
    fleet_->log()->Clear();
    auto err = wiegand_->GlobalWiegandSettingSendAll(ctx_, *events_);
    EXPECT_TRUE(integrations::Refused(err)) << refusal << ": " << errors::Text(err);
    EXPECT_TRUE(Queue(d.ID).empty()) << refusal << ": a refusal is reported, not queued";
    EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, "device " + d.ID + " refused the global Wiegand settings"), 1u)
        << refusal << ": the warning names the terminal and the change";
  }
}

TEST_F(PendingTest, TerminalRecords) {
  auto d = Activated(0);
  // An unknown id is a successful lookup with an empty optional, so callers have to test both the
  // result and the value.
  auto none = devices_->Get(ctx_, filter::ByID("nobody"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Skipping 20 records when one is stored gives an empty page, while the count still covers the
  // whole filter and is 1.
  auto page =
      devices_->ListWithCount(ctx_, filter::NewFilters(), option::NewFindOptions(option::Skip(20), option::Limit(20)));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->first.empty());
  EXPECT_EQ(page->second, 1);

  auto renamed = devices_->SetName(ctx_, d.ID, "Door");
  ASSERT_FALSE(renamed.err) << errors::Text(renamed.err);
  EXPECT_EQ(renamed.value->DeviceName, d.DeviceName) << "the record as it was";
  EXPECT_EQ(State(0).at("deviceName").as_string(), "Door");

  // Only the stored availability changes and the simulated terminal keeps running, so the refusal
  // and the missing requests below follow from the record and not from a failed connection.
  ASSERT_FALSE(devices_->Update(
      ctx_, filter::ByID(d.ID),
      dal::queries::update::NewUpdate(
          dal::queries::update::Field("availability").Set(std::string(models::kAvailabilityOffline)))));
  auto refused = devices_->SetName(ctx_, d.ID, "Gate");
  EXPECT_TRUE(errors::IsCause(refused.err, {errors::cause::DeviceOffline}));
  EXPECT_FALSE(refused.value);
  EXPECT_EQ((*devices_->Get(ctx_, filter::ByID(d.ID)))->DeviceName, "Gate") << "the stored name changes first";
  EXPECT_TRUE(errors::IsCause(devices_->SetName(ctx_, "nobody", "x").err, {errors::cause::DeviceNotFound}));

  // The earlier rename reached this terminal, so its request list is emptied before checking that
  // the deactivation sends nothing.
  fleet_->terminal(0).ResetRequests();
  // The record is read again because the copy in d predates the change to offline.
  ASSERT_FALSE(devices_->DeactivateOne(ctx_, d.ID, *(*devices_->Get(ctx_, filter::ByID(d.ID)))));
  EXPECT_TRUE(Requests(0).empty()) << "an offline terminal is not contacted";
  EXPECT_EQ(*devices_->Count(ctx_, filter::NewFilters()), 0);

  auto again = Activated(1);
  // Two ids go in with one record. Both ids come back, also the one that has no record behind it.
  auto ids = devices_->DeactivateMany(ctx_, {again.ID, "nobody"}, {again});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_FALSE(State(1).at("activated").as_bool()) << "a reachable activated terminal is deactivated";
  EXPECT_EQ(*devices_->Count(ctx_, filter::NewFilters()), 0);
}

}  // namespace
}  // namespace kova::component
