// The enrolment terminal list and the capture start, over a devdb storage and simulated terminals.
#include "pkg/component/enrolment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/component/devices.h"
#include "pkg/component/fixture_test.h"
#include "pkg/dal/mgo/mocks_devices.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace cause = errors::cause;
using ::testing::_;
using ::testing::NiceMock;

// Three simulated terminals with their records in storage. The code under test gets `spy_`, while
// the helpers set up and check through `real_`, so their own writes are not counted and a failure
// faked on the spy does not reach them.
class EnrolmentTest : public testing::FleetStorageTest {
 protected:
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 3});
    real_ = storage_->Devices();
    // The spy passes every call to the stored terminals and counts the writes.
    ON_CALL(spy_, Find(_, _, _)).WillByDefault([this](auto& c, auto& f, auto& o) { return real_->Find(c, f, o); });
    ON_CALL(spy_, FindOne(_, _)).WillByDefault([this](auto& c, auto& f) { return real_->FindOne(c, f); });
    ON_CALL(spy_, UpdateOne(_, _, _)).WillByDefault([this](auto& c, auto& f, auto& u) {
      ++writes_;
      return real_->UpdateOne(c, f, u);
    });
    // A bulk write counts as one write however many updates it carries; `bulkModels_` adds up the
    // updates, so a test can tell the two apart.
    ON_CALL(spy_, BulkUpdate(_, _)).WillByDefault([this](auto& c, const dal::queries::operation::BulkWriter& w) {
      ++writes_;
      bulkModels_ += w.WriteModel().size();
      return real_->BulkUpdate(c, w);
    });
  }

  models::Device Stored(const std::string& id) {
    auto d = real_->FindOne(ctx_, filter::ByID(id));
    EXPECT_TRUE(d.ok() && d->has_value()) << id;
    // Falls back to an empty device, so a failed read is reported by the expectation above instead
    // of dereferencing an empty optional.
    return d.ok() && *d ? **d : models::Device{};
  }
  void Mark(const std::string& id, bool on) {
    // A null error means success, hence ASSERT_FALSE. The assertion returns from this helper only,
    // not from the calling test.
    ASSERT_FALSE(real_->UpdateOne(ctx_, filter::ByID(id),
                                  dal::queries::update::NewUpdate(dal::queries::update::Field("isDefault").Set(on))));
  }
  // Asks for marked records whatever their status or availability, so a mark left behind on an
  // unlisted terminal shows up too.
  std::vector<std::string> Marked() {
    auto all = real_->Find(ctx_, filter::NewFilters(filter::Where("isDefault").Equal(true)), option::NewFindOptions());
    EXPECT_TRUE(all.ok());
    std::vector<std::string> ids;
    if (all.ok()) {
      for (const auto& d : *all) ids.push_back(d.ID);
    }
    return ids;
  }
  // The callback addresses terminal `i` was given, in the order its simulator recorded them; an
  // empty list shows that it was not asked to capture.
  std::vector<std::string> CaptureURLs(std::size_t i) {
    std::vector<std::string> urls;
    const auto state = State(i);
    for (const auto& c : state.at("captures").as_array()) urls.emplace_back(c.at("url").as_string());
    return urls;
  }
  // The default userID holds a space, so the address check also covers its encoding: "U 1" is
  // expected back as "U+1".
  errors::error Capture(const std::string& deviceID, const std::string& userID = "U 1",
                        const std::string& socket = "s1") {
    return StartCapture(ctx_, spy_, *client_, captures_, socket, models::OnCaptureBiometrics{userID, deviceID});
  }

  std::shared_ptr<dal::mgo::DevicesRepository> real_;
  NiceMock<dal::mgo::MockDevicesRepository> spy_;
  // Uses the default ten minute window and the real clock; expiry is tested separately with a
  // clock set by hand.
  CaptureRequests captures_;
  int writes_ = 0;
  std::size_t bulkModels_ = 0;
};

TEST_F(EnrolmentTest, ListsActivatedOnlineTerminalsAndTheDefaultAmongThem) {
  // Nothing is activated yet: an empty list is a success without a default, not an error.
  auto list = ListEnrolmentDevices(ctx_, spy_, *fleet_->log());
  ASSERT_TRUE(list.ok()) << errors::Text(list.err());
  EXPECT_FALSE(list->defaultDevice);
  EXPECT_TRUE(list->devices.empty());

  auto a = Activated(0);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto c = Activated(2);
  models::Device pending;
  pending.ID = "checked-in";
  pending.Status = "Checked In";
  pending.Availability = std::string(models::kAvailabilityOnline);
  // Online and marked, so its status alone keeps it out of the list, just as availability alone
  // keeps out the offline terminal.
  pending.IsDefault = true;
  ASSERT_TRUE(real_->InsertOne(ctx_, pending).ok());

  // Only marked terminals that cannot capture: none is offered as default.
  Mark(offline.ID, true);
  list = ListEnrolmentDevices(ctx_, spy_, *fleet_->log());
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE(list->defaultDevice);
  ASSERT_EQ(list->devices.size(), 2u);
  EXPECT_EQ(list->devices[0].ID, a.ID) << "storage order";
  EXPECT_EQ(list->devices[1].ID, c.ID);
  EXPECT_EQ(list->devices[0].DeviceName, a.DeviceName);
  EXPECT_TRUE(list->devices[0].APIKey.empty()) << "only id, name and mark are read";
  EXPECT_TRUE(list->devices[0].IP.empty());
  EXPECT_TRUE(Stored(offline.ID).IsDefault) << "the mark of an offline default stays";
  // Two listings so far; the empty one is logged as well.
  EXPECT_EQ(fleet_->log()->Count(logger::Level::Info, "GetEnrolmentDevices devices"), 2u);

  // The offline and the checked-in records keep their marks, so c is not the only one marked in
  // storage, but it is the only one among the listed.
  Mark(c.ID, true);
  list = ListEnrolmentDevices(ctx_, spy_, *fleet_->log());
  ASSERT_TRUE(list.ok());
  ASSERT_TRUE(list->defaultDevice);
  EXPECT_EQ(list->defaultDevice->ID, c.ID);
  EXPECT_EQ(list->defaultDevice->DeviceName, c.DeviceName);
}

TEST_F(EnrolmentTest, CaptureMovesTheDefaultMarkThenAsksTheTerminal) {
  auto a = Activated(0);
  auto b = Activated(1);

  // No terminal marked yet: the chosen one is marked with a single update.
  ASSERT_EQ(Capture(a.ID), nullptr);
  EXPECT_EQ(Marked(), std::vector<std::string>{a.ID});
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(CaptureURLs(0),
            std::vector<std::string>{"https://127.0.0.1:5001/api/callbacks/capture-biometrics?socketID=s1&userID=U+1"});

  // Choosing the default again writes nothing.
  ASSERT_EQ(Capture(a.ID, "", "s2"), nullptr);
  EXPECT_EQ(writes_, 1);
  EXPECT_EQ(CaptureURLs(0).back(), "https://127.0.0.1:5001/api/callbacks/capture-biometrics?socketID=s2")
      << "an absent userID is left out of the address";

  // Choosing another moves the mark in one bulk write of two updates.
  ASSERT_EQ(Capture(b.ID), nullptr);
  EXPECT_EQ(Marked(), std::vector<std::string>{b.ID});
  EXPECT_EQ(writes_, 2);
  // One update clears a, the other sets b. The first capture went through UpdateOne and added
  // nothing here.
  EXPECT_EQ(bulkModels_, 2u);
  EXPECT_EQ(CaptureURLs(1).size(), 1u);

  // Each socket's result is awaited from the terminal asked last for it.
  EXPECT_FALSE(captures_.Answered("s1", a.ID)) << "asked of another terminal since";
  // Still accepted after the refusal of a just above, since a mismatch does not erase the entry.
  EXPECT_TRUE(captures_.Answered("s1", b.ID));
  EXPECT_TRUE(captures_.Answered("s2", a.ID));
}

TEST(CaptureRequests, AResultIsTakenOnceFromTheTerminalAskedWithinTheWindow) {
  auto now = CaptureRequests::Clock::time_point();
  // The lambda reads `now` by reference, so assigning to it in the loop moves the time this object
  // sees.
  CaptureRequests asked(std::chrono::minutes(10), [&] { return now; });
  asked.Asked("s1", "d1");
  asked.Asked("s2", "d1");
  asked.Asked("s2", "d2");
  asked.Asked("late", "d1");
  struct Case {
    const char* name;
    std::chrono::minutes after;
    std::string socket, device;
    bool taken;
  };
  // The cases share one object and depend on their order: "the same result again" is refused only
  // because the case before it took the entry, and s2 accepts d2 although d1 was turned away
  // first.
  const Case cases[] = {
      {"another terminal", std::chrono::minutes(0), "s1", "d2", false},
      {"a socket that asked nobody", std::chrono::minutes(0), "s9", "d1", false},
      {"the terminal asked", std::chrono::minutes(1), "s1", "d1", true},
      {"the same result again", std::chrono::minutes(1), "s1", "d1", false},
      {"the terminal asked before another was", std::chrono::minutes(1), "s2", "d1", false},
      {"the terminal asked last", std::chrono::minutes(1), "s2", "d2", true},
      {"after the window", std::chrono::minutes(11), "late", "d1", false},
  };
  for (const auto& c : cases) {
    // Set from the start each time, not added up. All requests were made at zero, so "late" is 11
    // minutes old against a window of 10.
    now = CaptureRequests::Clock::time_point() + c.after;
    EXPECT_EQ(asked.Answered(c.socket, c.device), c.taken) << c.name;
  }
}

TEST_F(EnrolmentTest, RefusalsOfTheCaptureStart) {
  auto a = Activated(0);
  auto offline = Activated(1, models::kAvailabilityOffline);
  auto busy = Activated(2);
  Mark(a.ID, true);
  // Makes the third terminal's simulator answer the templates call with this result, which the
  // last case expects to see as DeviceIsBusy.
  Faults(2, R"({"rules":[{"path":"/v1/templates","result":11061004}]})");

  struct Case {
    std::string deviceID;
    cause::Code code;
    std::vector<std::string> marked;  // afterwards
  };
  // The busy case comes last because it moves the mark, which the first two expect to find still
  // on a.
  const std::vector<Case> cases = {
      {"no-such-terminal", cause::DeviceNotFound, {a.ID}},
      {offline.ID, cause::DeviceOffline, {a.ID}},
      // The mark moves before the terminal is asked, and stays when it refuses.
      {busy.ID, cause::DeviceIsBusy, {busy.ID}},
  };
  for (const auto& c : cases) {
    auto err = Capture(c.deviceID);
    EXPECT_TRUE(errors::IsCause(err, {c.code})) << c.deviceID << ": " << errors::Text(err);
    EXPECT_EQ(Marked(), c.marked) << c.deviceID;
  }
  EXPECT_TRUE(CaptureURLs(1).empty()) << "an offline terminal is not called";

  Faults(2, R"({"rules":[{"path":"/v1/templates","status":503}]})");
  // The busy terminal already holds the mark from the loop, so this capture goes straight on to
  // the failing call.
  EXPECT_TRUE(errors::IsCause(Capture(busy.ID), {cause::DeviceNotRespond}));
}

TEST_F(EnrolmentTest, StorageFailuresEndTheCaptureBeforeTheTerminalIsAsked) {
  auto a = Activated(0);
  auto b = Activated(1);
  // With b marked, choosing a takes the bulk write path, the one made to fail below; with no mark
  // it would go through UpdateOne instead.
  Mark(b.ID, true);
  const auto down = [](auto&&...) { return errors::New("storage down"); };

  ON_CALL(spy_, BulkUpdate(_, _)).WillByDefault(down);
  EXPECT_TRUE(errors::IsCause(Capture(a.ID), {cause::InternalError}));
  // The failed move leaves the old mark where it was.
  EXPECT_EQ(Marked(), std::vector<std::string>{b.ID});

  // From here on the capture already fails at its first step, the lookup of the terminal.
  ON_CALL(spy_, FindOne(_, _)).WillByDefault([](auto&&...) {
    return errors::Result<std::optional<models::Device>>(errors::New("storage down"));
  });
  EXPECT_TRUE(errors::IsCause(Capture(a.ID), {cause::InternalError}));
  ON_CALL(spy_, Find(_, _, _)).WillByDefault([](auto&&...) {
    return errors::Result<models::Devices>(errors::New("storage down"));
  });
  auto list = ListEnrolmentDevices(ctx_, spy_, *fleet_->log());
  EXPECT_TRUE(!list.ok() && errors::IsCause(list.err(), {cause::InternalError}));
  // Covers both failed captures of a: neither got as far as the terminal.
  EXPECT_TRUE(CaptureURLs(0).empty());
}

TEST_F(EnrolmentTest, AMarkThatMovesAfterTheTerminalIsReadStillEndsOnIt) {
  auto a = Activated(0);
  auto b = Activated(1);
  Mark(a.ID, true);
  // Another capture moves the mark to b just after this one has read a as the default.
  EXPECT_CALL(spy_, FindOne(_, _))
      .WillOnce([&](auto& c, auto& f) {
        // Read before the marks change, so StartCapture receives a copy of a that still says it is
        // the default. Trusting that copy would skip the write and leave the mark on b; the fresh
        // query finds b and moves the mark back.
        auto read = real_->FindOne(c, f);
        Mark(a.ID, false);
        Mark(b.ID, true);
        return read;
      })
      .WillRepeatedly([this](auto& c, auto& f) { return real_->FindOne(c, f); });
  ASSERT_EQ(Capture(a.ID), nullptr);
  EXPECT_EQ(Marked(), std::vector<std::string>{a.ID});
}

TEST_F(EnrolmentTest, CapturesStartedTogetherLeaveOneMark) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 3; ++i) ids.push_back(Activated(i).ID);
  // Goes through the devices component and the plain storage, not through the spy and the Capture
  // helper.
  auto devices = NewDevicesComponent(storage_, client_, fleet_->log());
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> starts;
    for (const auto& id : ids) {
      // `id` is captured by value because the loop variable changes while the threads run; the
      // rest outlives them, as they are joined within the round.
      starts.emplace_back([&, id] {
        EXPECT_EQ(devices->OnCaptureBiometrics(ctx_, "s", models::OnCaptureBiometrics{"", id}), nullptr);
      });
    }
    for (auto& t : starts) t.join();
    // Only the number of marks is checked, since which thread moves it last is not determined.
    EXPECT_EQ(Marked().size(), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace kova::component
