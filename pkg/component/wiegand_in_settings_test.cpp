/*
 * Runs the input format service against a test storage, with a fake push that notes what the
 * storage held each time it was called. That note is how the tests prove that writes come before
 * pushes and that an unchanged format causes no push. Formats are compared as one line of text
 * each, without their ids. The last test uses mocks instead, to make the repository fail.
 */
#include "pkg/component/wiegand_in_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/api/models/devices.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/mgo/mocks_settings.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::StrictMock;

// Used as a strict mock without expectations, so a push after a failed repository call fails the
// test.
class MockWiegandUpdate : public WiegandUpdateComponent {
 public:
  MOCK_METHOD(errors::error, GlobalWiegandSettingSendAll, (const context::Context&, EventLogComponent&), (override));
  MOCK_METHOD(errors::error, GlobalWiegandSettingSendOne, (const context::Context&, integrations::Integrator&),
              (override));
};

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;

// The service dereferences its event log at each push, so the tests need a real object even though
// the fake push ignores it.
class NoEventLog : public EventLogComponent {
 public:
  errors::error Create(const context::Context&, const std::string&, const std::string&, EventType) override {
    return nullptr;
  }
  errors::Result<std::set<std::string>> Pending(const context::Context&, const std::vector<std::string>&) override {
    return std::set<std::string>{};
  }
  errors::error Send(const context::Context&, const std::string&) override { return nullptr; }
};

// The fields fill the 26 bits without a gap: parity bit 0, facility code 1 to 8, card number 9 to
// 24 and parity bit 25, so 1 + 8 + 16 + 1 = 26.
models::WiegandInSettings Stored() {
  models::WiegandInSettings f;
  f.ID = "w1";
  f.Name = "H10301";
  f.TotalBits = 26;
  f.CardIDStart = 9;
  f.CardIDLen = 16;
  f.FacilityCodeStart = 1;
  f.FacilityCodeLen = 8;
  f.ParityChecks = {{"even", 0, 1, 12, 0x1ffe000}, {"odd", 25, 13, 24, 0x1fff}};
  return f;
}

// Copies each field that Stored sets except the id, giving an update that changes nothing; tests
// then alter single fields to make a known difference.
api::models::UpdateWiegandInSettingsRequest SameAs(const models::WiegandInSettings& f) {
  api::models::UpdateWiegandInSettingsRequest r;
  r.Name = f.Name;
  r.TotalBits = f.TotalBits;
  r.CardIDStart = f.CardIDStart;
  r.CardIDLen = f.CardIDLen;
  r.FacilityCodeStart = f.FacilityCodeStart;
  r.FacilityCodeLen = f.FacilityCodeLen;
  for (const auto& p : f.ParityChecks) {
    r.ParityChecks.push_back({p.ParityType, p.ParityBit, p.ParityStart, p.ParityEnd, p.ParityMask});
  }
  return r;
}

// What a stored format reads as in these tests.
std::string Text(const models::WiegandInSettings& f) {
  // Fields read as start+length and a parity check as type bit@start-end/mask, with the mask in
  // decimal: 0x1fff shows as 8191. The id is left out because the storage gives it and the
  // expected texts can't know it.
  std::string out = f.Name + " " + std::to_string(f.TotalBits) + " bits, card " + std::to_string(f.CardIDStart) + "+" +
                    std::to_string(f.CardIDLen) + ", facility " + std::to_string(f.FacilityCodeStart) + "+" +
                    std::to_string(f.FacilityCodeLen);
  for (const auto& p : f.ParityChecks) {
    out += ", " + p.ParityType + " " + std::to_string(p.ParityBit) + "@" + std::to_string(p.ParityStart) + "-" +
           std::to_string(p.ParityEnd) + "/" + std::to_string(p.ParityMask);
  }
  return out;
}

// Pushes to the terminals: each keeps what the storage held when it ran, and answers `result`.
class Pushes final : public WiegandUpdateComponent {
 public:
  explicit Pushes(dal::mgo::PersistentPtr storage) : storage_(std::move(storage)) {}
  // Reads the storage at the moment of the push, so a service that pushed before writing would
  // leave the old formats in the note. The note is kept even when the answer is a failure.
  errors::error GlobalWiegandSettingSendAll(const context::Context& ctx, EventLogComponent&) override {
    auto all = storage_->WiegandInSettings()->Find(ctx, filter::NewFilters(), option::NewFindOptions());
    EXPECT_TRUE(all.ok());
    std::vector<std::string> seen;
    if (all.ok()) {
      for (const auto& f : *all) seen.push_back(Text(f));
    }
    // Sorted so that the expected lists don't depend on the order in which the storage returns the
    // formats.
    std::sort(seen.begin(), seen.end());
    // One entry is added for each call, so the length of the outer list is the number of pushes
    // and an empty list means none.
    seen_.push_back(seen);
    return result;
  }
  errors::error GlobalWiegandSettingSendOne(const context::Context&, integrations::Integrator&) override {
    // The service is expected to push to all terminals at once, so a call for a single one is
    // reported as a failure.
    ADD_FAILURE() << "formats go to every terminal";
    return nullptr;
  }

  std::vector<std::vector<std::string>> seen_;
  errors::error result;

 private:
  dal::mgo::PersistentPtr storage_;
};

class WiegandInSettingsTest : public dal::mgo::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = Open();
    ASSERT_TRUE(storage_);
    pushes_ = std::make_shared<Pushes>(storage_);
    // The service and the fake push share one storage, which lets the push see what the service
    // has just written.
    service_ = NewWiegandInSettingsComponent(storage_, pushes_, std::make_shared<NoEventLog>());
  }
  // The stored formats, as text, sorted.
  std::vector<std::string> Formats() {
    auto all = storage_->WiegandInSettings()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
    EXPECT_TRUE(all.ok());
    std::vector<std::string> out;
    if (all.ok()) {
      for (const auto& f : *all) out.push_back(Text(f));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Stores `f` and gives its id.
  std::string Stores(models::WiegandInSettings f) {
    // Formats made by Stored all carry the id w1. Dropping it lets two of them be stored side by
    // side, as the delete test does, each found by the id the insert gives.
    f.ID.clear();
    auto id = storage_->WiegandInSettings()->InsertOne(ctx_, f);
    EXPECT_TRUE(id.ok());
    // A failed insert is reported above without ending the test, so an empty id is returned rather
    // than reading a missing value.
    return id.ok() ? *id : "";
  }

  const std::string kH10301 = "H10301 26 bits, card 9+16, facility 1+8, even 0@1-12/33546240, odd 25@13-24/8191";
  context::Context ctx_ = context::Background();
  dal::mgo::PersistentPtr storage_;
  std::shared_ptr<Pushes> pushes_;
  WiegandInSettingsComponentPtr service_;
};

// The second Create fails only in its push, so the storage ends with two equal formats although
// the caller got just one id.
TEST_F(WiegandInSettingsTest, CreateStoresThenPushesAndAFailedPushLosesTheId) {
  auto format = Stored();
  format.ID.clear();
  auto first = service_->Create(ctx_, format);
  ASSERT_TRUE(first.ok()) << errors::Text(first.err());
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(Formats(), std::vector<std::string>{kH10301});
  EXPECT_EQ(pushes_->seen_, std::vector<std::vector<std::string>>{{kH10301}}) << "the push sends what is stored";

  pushes_->result = errors::Cause(errors::cause::InternalError);
  EXPECT_FALSE(service_->Create(ctx_, format).ok()) << "a failed push is reported";
  EXPECT_EQ(Formats(), (std::vector<std::string>{kH10301, kH10301})) << "what was stored stays";
}

// A real format is stored beside the unknown id, so the test also shows that no other format is
// touched or pushed.
TEST_F(WiegandInSettingsTest, UpdateOfAnUnknownIdGivesNothingAndNoError) {
  Stores(Stored());
  auto change = service_->Update(ctx_, "nope", SameAs(Stored()));
  ASSERT_TRUE(change.ok());
  EXPECT_FALSE(change->before);
  EXPECT_FALSE(change->after);
  EXPECT_EQ(Formats(), std::vector<std::string>{kH10301});
  EXPECT_TRUE(pushes_->seen_.empty());
}

TEST_F(WiegandInSettingsTest, UpdateRepeatingTheStoredFormatStoresAgainWithoutPush) {
  auto id = Stores(Stored());
  auto change = service_->Update(ctx_, id, SameAs(Stored()));
  ASSERT_TRUE(change.ok()) << errors::Text(change.err());
  // The comparison covers whole records, so the id and time stamps in the change must match too.
  EXPECT_TRUE(shared::record::Equal(*change->before, *change->after));
  EXPECT_EQ(change->after->ID, id);
  EXPECT_EQ(Formats(), std::vector<std::string>{kH10301});
  EXPECT_TRUE(pushes_->seen_.empty()) << "nothing changed for the terminals";
}

// Clearing the list has to reach the storage as an empty list; the two checks that were stored
// must not survive the mapping.
TEST_F(WiegandInSettingsTest, UpdateWithoutParityChecksEmptiesThemAndPushes) {
  auto id = Stores(Stored());
  auto request = SameAs(Stored());
  request.ParityChecks.clear();
  request.Name = "renamed";
  auto change = service_->Update(ctx_, id, request);
  ASSERT_TRUE(change.ok()) << errors::Text(change.err());
  EXPECT_EQ(change->before->ParityChecks.size(), 2u);
  EXPECT_TRUE(change->after->ParityChecks.empty());
  EXPECT_EQ(change->after->ID, id);
  const std::string renamed = "renamed 26 bits, card 9+16, facility 1+8";
  EXPECT_EQ(Formats(), std::vector<std::string>{renamed});
  EXPECT_EQ(pushes_->seen_, std::vector<std::vector<std::string>>{{renamed}});
}

// Only the mask of the second check differs, 8191 becoming 1, which shows that the comparison
// looks inside the list's elements. The push is made to fail as well, so the test also shows that
// the new mask was stored before the push and stays stored after it.
TEST_F(WiegandInSettingsTest, AChangedParityElementCountsAsAChange) {
  auto id = Stores(Stored());
  auto request = SameAs(Stored());
  request.ParityChecks[1].ParityMask = 1;
  pushes_->result = errors::Cause(errors::cause::InternalError);
  EXPECT_FALSE(service_->Update(ctx_, id, request).ok()) << "a failed push is reported";
  const std::string changed = "H10301 26 bits, card 9+16, facility 1+8, even 0@1-12/33546240, odd 25@13-24/1";
  EXPECT_EQ(Formats(), std::vector<std::string>{changed});
  EXPECT_EQ(pushes_->seen_, std::vector<std::vector<std::string>>{{changed}});
}

// Two formats are stored and one is deleted, so the push must see exactly the other one.
TEST_F(WiegandInSettingsTest, DeleteRemovesThenPushes) {
  auto other = Stored();
  other.Name = "kept";
  Stores(other);
  auto id = Stores(Stored());
  EXPECT_FALSE(service_->Delete(ctx_, id));
  const std::string kept = "kept 26 bits, card 9+16, facility 1+8, even 0@1-12/33546240, odd 25@13-24/8191";
  EXPECT_EQ(Formats(), std::vector<std::string>{kept});
  EXPECT_EQ(pushes_->seen_, std::vector<std::vector<std::string>>{{kept}}) << "the push sends what is left";
}

TEST(WiegandInSettingsStorage, FailuresAreReturnedWrapped) {
  auto storage = std::make_shared<NiceMock<dal::mgo::MockPersistent>>();
  auto repo = std::make_shared<StrictMock<dal::mgo::MockWiegandInSettingsRepository>>();
  // This has to be set before the service is built, because its constructor asks the storage for
  // the repository and keeps it.
  ON_CALL(*storage, WiegandInSettings()).WillByDefault(Return(repo));
  auto push = std::make_shared<StrictMock<MockWiegandUpdate>>();
  auto service = NewWiegandInSettingsComponent(storage, push, std::make_shared<NoEventLog>());
  EXPECT_CALL(*repo, DeleteOne(_, _)).WillOnce(Return(errors::Cause(errors::cause::InternalError)));
  // Update must stop at this failed read: the strict repository expects no UpdateOne, so a write
  // would fail the test.
  EXPECT_CALL(*repo, FindOne(_, _))
      .WillOnce(Return(errors::Result<std::optional<models::WiegandInSettings>>(
          errors::error(errors::Cause(errors::cause::InternalError)))));
  EXPECT_TRUE(service->Delete(context::Background(), "w1"));
  EXPECT_FALSE(service->Update(context::Background(), "w1", SameAs(Stored())).ok());
}

}  // namespace
}  // namespace kova::component
