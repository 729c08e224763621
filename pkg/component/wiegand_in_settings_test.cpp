#include "pkg/component/wiegand_in_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;

class MockWiegandUpdate : public WiegandUpdateComponent {
 public:
  MOCK_METHOD(errors::error, GlobalWiegandSettingSendAll, (const context::Context&, EventLogComponent&), (override));
  MOCK_METHOD(errors::error, GlobalWiegandSettingSendOne, (const context::Context&, integrations::Integrator&),
              (override));
};

class NoEventLog : public EventLogComponent {
 public:
  errors::error Create(const context::Context&, const std::string&, const std::string&, EventType) override {
    return nullptr;
  }
  errors::error Send(const context::Context&, const std::string&) override { return nullptr; }
};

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

class WiegandInSettingsTest : public ::testing::Test {
 protected:
  WiegandInSettingsTest() {
    ON_CALL(*storage_, WiegandInSettings()).WillByDefault(Return(repo_));
    service_ = NewWiegandInSettingsComponent(storage_, push_, std::make_shared<NoEventLog>());
  }
  void Stores(const models::WiegandInSettings& f) {
    EXPECT_CALL(*repo_, FindOne(_, _))
        .WillOnce(Return(errors::Result<std::optional<models::WiegandInSettings>>(std::optional(f))));
  }

  std::shared_ptr<NiceMock<dal::mgo::MockPersistent>> storage_ = std::make_shared<NiceMock<dal::mgo::MockPersistent>>();
  std::shared_ptr<StrictMock<dal::mgo::MockWiegandInSettingsRepository>> repo_ =
      std::make_shared<StrictMock<dal::mgo::MockWiegandInSettingsRepository>>();
  std::shared_ptr<StrictMock<MockWiegandUpdate>> push_ = std::make_shared<StrictMock<MockWiegandUpdate>>();
  WiegandInSettingsComponentPtr service_;
};

TEST_F(WiegandInSettingsTest, CreateStoresThenPushesAndAFailedPushLosesTheId) {
  EXPECT_CALL(*repo_, InsertOne(_, _)).Times(2).WillRepeatedly(Return(errors::Result<std::string>("new-id")));
  EXPECT_CALL(*push_, GlobalWiegandSettingSendAll(_, _))
      .WillOnce(Return(errors::error()))
      .WillOnce(Return(errors::Cause(errors::cause::InternalError)));
  auto first = service_->Create(context::Background(), Stored());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "new-id");
  EXPECT_FALSE(service_->Create(context::Background(), Stored()).ok());
}

TEST_F(WiegandInSettingsTest, UpdateOfAnUnknownIdGivesNothingAndNoError) {
  EXPECT_CALL(*repo_, FindOne(_, _))
      .WillOnce(Return(errors::Result<std::optional<models::WiegandInSettings>>(std::nullopt)));
  auto change = service_->Update(context::Background(), "nope", SameAs(Stored()));
  ASSERT_TRUE(change.ok());
  EXPECT_FALSE(change->before);
  EXPECT_FALSE(change->after);
}

TEST_F(WiegandInSettingsTest, UpdateRepeatingTheStoredFormatStoresAgainWithoutPush) {
  Stores(Stored());
  dal::mgo::Update written;
  EXPECT_CALL(*repo_, UpdateOne(_, _, _)).WillOnce(::testing::DoAll(SaveArg<2>(&written), Return(errors::error())));
  auto change = service_->Update(context::Background(), "w1", SameAs(Stored()));
  ASSERT_TRUE(change.ok()) << errors::Text(change.err());
  EXPECT_TRUE(shared::record::Equal(*change->before, *change->after));
  EXPECT_TRUE(written.WholeRecord());
}

TEST_F(WiegandInSettingsTest, UpdateWithoutParityChecksEmptiesThemAndPushes) {
  Stores(Stored());
  auto request = SameAs(Stored());
  request.ParityChecks.clear();
  request.Name = "renamed";
  EXPECT_CALL(*repo_, UpdateOne(_, _, _)).WillOnce(Return(errors::error()));
  EXPECT_CALL(*push_, GlobalWiegandSettingSendAll(_, _)).WillOnce(Return(errors::error()));
  auto change = service_->Update(context::Background(), "w1", request);
  ASSERT_TRUE(change.ok()) << errors::Text(change.err());
  EXPECT_EQ(change->before->ParityChecks.size(), 2u);
  EXPECT_TRUE(change->after->ParityChecks.empty());
  EXPECT_EQ(change->after->Name, "renamed");
  EXPECT_EQ(change->after->ID, "w1");
}

TEST_F(WiegandInSettingsTest, AChangedParityElementCountsAsAChange) {
  Stores(Stored());
  auto request = SameAs(Stored());
  request.ParityChecks[1].ParityMask = 1;
  EXPECT_CALL(*repo_, UpdateOne(_, _, _)).WillOnce(Return(errors::error()));
  EXPECT_CALL(*push_, GlobalWiegandSettingSendAll(_, _)).WillOnce(Return(errors::Cause(errors::cause::InternalError)));
  EXPECT_FALSE(service_->Update(context::Background(), "w1", request).ok()) << "a failed push is reported";
}

TEST_F(WiegandInSettingsTest, StorageFailuresAreReturnedWrapped) {
  EXPECT_CALL(*repo_, DeleteOne(_, _)).WillOnce(Return(errors::Cause(errors::cause::InternalError)));
  EXPECT_CALL(*repo_, FindOne(_, _))
      .WillOnce(Return(errors::Result<std::optional<models::WiegandInSettings>>(
          errors::error(errors::Cause(errors::cause::InternalError)))));
  EXPECT_TRUE(service_->Delete(context::Background(), "w1"));
  EXPECT_FALSE(service_->Update(context::Background(), "w1", SameAs(Stored())).ok());
}

TEST_F(WiegandInSettingsTest, DeleteRemovesThenPushes) {
  ::testing::InSequence order;
  EXPECT_CALL(*repo_, DeleteOne(_, _)).WillOnce(Return(errors::error()));
  EXPECT_CALL(*push_, GlobalWiegandSettingSendAll(_, _)).WillOnce(Return(errors::error()));
  EXPECT_FALSE(service_->Delete(context::Background(), "w1"));
}

}  // namespace
}  // namespace kova::component
