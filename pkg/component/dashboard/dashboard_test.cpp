/*
 * Checks dashboard figures against log documents written to an opened storage. The fixture opens
 * the storage and builds the component on it, and Add writes raw documents in which a result or an
 * elapsed time may be absent. One test pins the JSON for empty collections, the other compares the
 * answers with figures worked out by hand from four documents.
 */
#include "pkg/component/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include "pkg/dal/mgo/devdb_fixture.h"

namespace kova::component::dashboard {
namespace {

namespace rec = shared::record;

class DashboardTest : public dal::mgo::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage = Open();
    ASSERT_NE(storage, nullptr);
    board = New(storage, log_);
  }

  // An absent result or elapsed time leaves its key out of the document altogether, which is not
  // the same as storing an empty string or 0.
  void Add(int minute, std::optional<std::string> result, std::optional<double> elapsed) {
    dal::mgo::Document d;
    // The minute sets both the order and the name: minute 4 gives 10:04 and "T4".
    d["timestamp"] = rec::Any(*rec::ParseTime("2024-05-01T10:00:00Z") + std::chrono::minutes(minute));
    d["firstName"] = rec::Any(std::string("T") + std::to_string(minute));
    // The long run of one letter makes picture data easy to find in an answer by searching for
    // "AAAA".
    d["auditFaceImg"] = rec::Any(std::string(1000, 'A'));
    if (result) d["transactionResult"] = rec::Any(*result);
    if (elapsed) d["elapsedTime"] = rec::Any(*elapsed);
    ASSERT_TRUE(storage->TransactionLogs()->InsertRaw(context::Background(), d).ok());
  }

  dal::mgo::PersistentPtr storage;
  DashboardComponentPtr board;
};

TEST_F(DashboardTest, EmptyCollections) {
  auto all = board->Dashboard(context::Background());
  ASSERT_TRUE(all.ok()) << errors::Text(all.err());
  auto json = rec::ToJson(*all);
  // With nothing stored the success rate is 0 rather than a division by a zero total, and lists
  // are written as [] rather than null.
  EXPECT_EQ(*json,
            R"({"users":{"count":0},"devices":{"count":0},"transactions":{"rate":{"total":0,"successful":0,"failed":0,)"
            R"("successRate":0},"speed":{"minimum":0,"average":0,"maximum":0},"series":{"items":[]},)"
            R"("activities":{"items":[],"page":1,"size":20,"itemsCount":0,"pagesCount":0}}})");
}

TEST_F(DashboardTest, FiguresOfAFixedSet) {
  auto ctx = context::Background();
  Add(1, "success", 1);
  Add(2, "success", 2);
  Add(3, "fakeEyeDetected", 4);
  Add(4, std::nullopt, std::nullopt);

  auto rate = board->TransactionsRate(ctx, {});
  ASSERT_TRUE(rate.ok());
  EXPECT_EQ(rate->Total, 4);
  EXPECT_EQ(rate->Successful, 2);
  EXPECT_EQ(rate->Failed, 2) << "no result counts as failed";
  EXPECT_DOUBLE_EQ(rate->SuccessRate, 50);
  // The bounds take in minute 2, a success, and minute 3, a failure: 1 of 2 is 50 percent.
  am::DashboardRateQuery bounded{*rec::ParseTime("2024-05-01T10:02:00Z"), *rec::ParseTime("2024-05-01T10:03:00Z")};
  rate = board->TransactionsRate(ctx, bounded);
  EXPECT_EQ(rate->Total, 2) << "both ends included";
  EXPECT_DOUBLE_EQ(rate->SuccessRate, 50);
  // 2 of 3 is 66.666... percent, rounded to 66.67.
  EXPECT_DOUBLE_EQ(fillTransactionRate(2, 1).SuccessRate, 66.67);

  auto speed = board->TransactionsSpeed(ctx);
  ASSERT_TRUE(speed.ok());
  EXPECT_DOUBLE_EQ(speed->Minimum, 1);
  // (1 + 2 + 4) / 3 is 2.333..., rounded to 2.33. The fourth document has no elapsed time and is
  // left out; counted as 0 it would give 1.75 and a minimum of 0.
  EXPECT_DOUBLE_EQ(speed->Average, 2.33);
  EXPECT_DOUBLE_EQ(speed->Maximum, 4);

  auto series = board->TransactionsSeries(ctx, {{}, {}, "timestampDesc"});
  ASSERT_TRUE(series.ok());
  ASSERT_EQ(series->Items.size(), 4u);
  EXPECT_EQ(series->Items[0].Timestamp, *rec::ParseTime("2024-05-01T10:04:00Z"));
  EXPECT_EQ(series->Items[1].TransactionResult, "fakeEyeDetected");

  auto page = board->TransactionsActivities(ctx, {1, 3});
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->Items.size(), 3u);
  EXPECT_EQ(page->Items[0].FirstName, "T4") << "newest first";
  // The activities turn the stored "fakeEyeDetected" into "failure", while the series above keeps
  // the stored word.
  EXPECT_EQ(page->Items[1].TransactionResult, "failure");
  EXPECT_EQ(page->Items[0].AuditFaceImg.rfind("/api/transactionLogs/", 0), 0u);
  EXPECT_EQ(page->PagesCount, 1);

  auto all = board->Dashboard(ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Transactions.Activities.Items.front().FirstName, "T1") << "oldest first";
  EXPECT_EQ(all->Transactions.Activities.ItemsCount, 4);
  auto json = *rec::ToJson(*all);
  EXPECT_EQ(json.find("AAAA"), std::string::npos) << "pictures are never read";
}

}  // namespace
}  // namespace kova::component::dashboard
