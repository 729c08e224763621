/*
 * Exercises the transaction log component over a devdb storage, with a recorder in place of the
 * websocket. Most tests feed JSON through CreateRaw, as a terminal's report would arrive, then
 * look at the raw documents, the list, the export and the audit entries. Some write to the storage
 * directly to get records that CreateRaw would have changed. The last test runs the catch-up
 * instead, fetching from a simulated terminal.
 */
#include "pkg/component/transaction_logs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/api/models/logs.h"
#include "pkg/component/fixture_test.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/io-engine/engine.h"

namespace kova::component {
namespace {

namespace rec = shared::record;
using api::models::ListTransactionLogsRequestQuery;

// Each test gets a fresh fixture object, so the recorder and the components carry nothing over
// from the test before.
class TransactionLogsTest : public dal::mgo::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage = Open();
    ASSERT_NE(storage, nullptr);
    audit = NewAuditLogsComponent(storage->AuditLogs(), io_engine::NewEngine(), log_);
    // The integrator is null because tests on this fixture do not run the catch-up, the only
    // method that uses it.
    logs = NewTransactionLogsComponent(storage, audit, io_engine::NewEngine(), nullptr, websocket, log_);
  }

  RawTransaction Raw(std::string_view json) {
    RawTransaction r;
    EXPECT_EQ(rec::FromJson(json, r), nullptr) << json;
    return r;
  }

  // A failed count gives -1, which no expectation here equals, so the failure shows up as a
  // mismatch.
  std::int64_t Count() {
    auto n = storage->TransactionLogs()->CountDocuments(context::Background(), dal::queries::filter::NewFilters());
    return n.ok() ? *n : -1;
  }

  dal::mgo::PersistentPtr storage;
  std::shared_ptr<testing::PushRecorder> websocket = std::make_shared<testing::PushRecorder>();
  AuditLogsComponentPtr audit;
  TransactionLogsComponentPtr logs;
};

TEST_F(TransactionLogsTest, StoredOncePerTerminalAndNumber) {
  auto ctx = context::Background();
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":7,"elapsedTime":2})")), nullptr);
  // The number is written as 7.0 this time. Both forms are stored as the double 7.0, so this is a
  // repeat although elapsedTime is missing.
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":7.0})")), nullptr);
  EXPECT_EQ(Count(), 1) << "a repeat is dropped";
  // The same number from another terminal and another number from the same terminal are both new,
  // which brings the count from 1 to 3.
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d2","transactionId":7})")), nullptr);
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":8})")), nullptr);
  EXPECT_EQ(Count(), 3);
  // A missing number and a null one are treated alike: both skip the repeat check, so the count
  // goes from 3 to 5.
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1"})")), nullptr);
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":null})")), nullptr);
  EXPECT_EQ(Count(), 5) << "transactions without a number are never taken for repeats";
  EXPECT_EQ(websocket->Events().size(), 5u) << "only new transactions are announced";
}

TEST_F(TransactionLogsTest, OurIdentifierAndDoublesAreStored) {
  auto ctx = context::Background();
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"_id":"theirs","deviceGuid":"d1","transactionId":9,"IrisScore":5})")),
            nullptr);
  // Reads the stored documents themselves, since the typed list would hide whether a number was
  // kept as an integer or a double.
  auto docs = All("kova", "transactionLogs");
  ASSERT_EQ(docs.size(), 1u);
  std::string json = docs[0].CanonicalJson();
  EXPECT_EQ(json.find("theirs"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("IrisScore" : { "$numberDouble" : "5.0" })"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("transactionId" : { "$numberDouble" : "9.0" })"), std::string::npos) << json;

  auto listed = logs->List(ctx, ListTransactionLogsRequestQuery{});
  ASSERT_TRUE(listed.ok()) << errors::Text(listed.err());
  ASSERT_EQ(listed->first.size(), 1u);
  EXPECT_EQ(listed->first[0].TransactionID, 9) << "whole doubles read back as integers";
  // The id is the 20-character one given on insert, not the "theirs" that was sent.
  EXPECT_EQ(listed->first[0].ID.size(), 20u);
}

// A terminal's stray type is stored empty with a warning, and neither such an entry nor one stored
// before with the stray value breaks the list or the export.
TEST_F(TransactionLogsTest, StrayTypesAreStoredEmptyAndNeverBreakTheList) {
  // Each case pairs a field with a JSON value that its type cannot take. For transactionId, 1.5 is
  // not whole and 1e30 is far beyond a 64-bit integer, so even numbers can be misfits.
  struct Case {
    std::string_view key, value;
  } cases[] = {
      {"transactionId", R"("tx-1")"},
      {"transactionId", "1.5"},
      {"transactionId", "true"},
      {"transactionId", "1e30"},
      {"cardId", "12345"},
      {"firstName", "42"},
      {"IrisScore", R"("high")"},
      {"userTemperature", R"("36.6")"},
      {"elapsedTime", R"("slow")"},
      {"deviceName", R"({"name":"Gate"})"},
  };
  auto ctx = context::Background();
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // Clearing the log ties the expected single warning to this case.
    log_->Clear();
    // Doubled braces are literal braces to fmt. The first case becomes
    // {"deviceGuid":"d1","userId":"u1","pin":"1","transactionId":"tx-1"}.
    auto reported = fmt::format(R"({{"deviceGuid":"d{}","userId":"u{}","pin":"1","{}":{}}})", n, n, c.key, c.value);
    ASSERT_EQ(logs->CreateRaw(ctx, Raw(reported)), nullptr) << reported;
    EXPECT_EQ(log_->Count(logger::Level::Warn, fmt::format("transaction from device d{}: {} stored empty", n, c.key)),
              1u)
        << reported;
    // InsertRaw bypasses the component's Store, so this twin keeps its stray value and stands for
    // records that are already in the database.
    auto old = Raw(fmt::format(R"({{"deviceGuid":"old{}","userId":"u{}","pin":"1","{}":{}}})", n, n, c.key, c.value));
    ASSERT_TRUE(storage->TransactionLogs()->InsertRaw(ctx, old).ok()) << "as stored before, or by hand";
  }
  // Ten cases with two records each give 20.
  const auto total = static_cast<std::int64_t>(2 * std::size(cases));
  EXPECT_EQ(Count(), total) << "an access event is never thrown away";
  for (const auto& doc : All("kova", "transactionLogs")) {
    auto json = doc.CanonicalJson();
    // The twins keep their stray values on purpose, so only the records that went through
    // CreateRaw are checked.
    if (json.find(R"("deviceGuid" : "old)") != std::string::npos) continue;
    // A reported record held just one of these keys, and with a misfit value, so none of the keys
    // may remain. The field is absent from the document, not stored as an empty value.
    for (const auto& c : cases) EXPECT_EQ(json.find(fmt::format(R"("{}")", c.key)), std::string::npos) << json;
  }

  ListTransactionLogsRequestQuery q;
  // A page of 100 is larger than the 20 records, so the whole set arrives at once.
  q.Pagination.Page = 1;
  q.Pagination.Size = 100;
  auto listed = logs->List(ctx, q);
  ASSERT_TRUE(listed.ok()) << errors::Text(listed.err());
  ASSERT_EQ(static_cast<std::int64_t>(listed->first.size()), total);
  for (const auto& t : listed->first) {
    // The fields that did fit survive next to the misfit, while the others read as zero or empty
    // in new and old records alike.
    EXPECT_EQ(t.Pin, "1");
    EXPECT_FALSE(t.UserID.empty());
    EXPECT_EQ(t.TransactionID, 0);
    EXPECT_EQ(t.CardID, "");
    EXPECT_EQ(t.FirstName, "");
    EXPECT_EQ(t.IrisScore, 0);
    EXPECT_EQ(t.UserTemperature, 0);
    EXPECT_EQ(t.ElapsedTime, 0);
    EXPECT_EQ(t.DeviceName, "");
  }
  // The twins hold transactionId as text, boolean or number, so this sorts over mixed kinds.
  q.Sort = "transactionIdDesc";
  EXPECT_TRUE(logs->List(ctx, q).ok()) << "sorted on a field some records hold as text";
  for (const char* extension : {"csv", "json", "xlsx"}) {
    io_engine::StringWriter file;
    ASSERT_EQ(logs->Export(ctx, file, extension, {}), nullptr) << extension;
  }
  io_engine::StringWriter csv;
  ASSERT_EQ(logs->Export(ctx, csv, "csv", {}), nullptr);
  // One line for the header and one for each record, so 21 line ends for 20 records.
  EXPECT_EQ(std::count(csv.text.begin(), csv.text.end(), '\n'), total + 1);
}

// What the store cannot hold is the terminal's mistake: refused with a code of its own, nothing stored.
TEST_F(TransactionLogsTest, TransactionsTheStoreCannotHoldAreRefused) {
  // Wraps the value 1 in the given number of objects: nested(2) gives "extra":{"a":{"a":1}}. The
  // outer document adds one more level.
  auto nested = [](std::size_t levels) {
    std::string inner = "1";
    for (std::size_t i = 0; i < levels; ++i) inner.insert(0, R"({"a":)").append("}");
    return R"({"deviceGuid":"d1","extra":)" + inner + "}";
  };
  // The depths sit on both sides of the limit: nested(100) makes 101 levels and is just too deep.
  // Keys holding NUL fail because BSON ends a key at its first NUL. The 20 MiB picture is shallow
  // but too large, and so gets the other code.
  struct Case {
    std::string name;
    std::string json;
    errors::cause::Code code;
  } cases[] = {
      {"nested 510 levels", nested(509), errors::cause::ValidationError},
      {"nested 101 levels", nested(100), errors::cause::ValidationError},
      {"a key holding NUL", R"({"deviceGuid":"d1","bad\u0000key":1})", errors::cause::ValidationError},
      {"a nested key holding NUL", R"({"deviceGuid":"d1","extra":{"k\u0000":1}})", errors::cause::ValidationError},
      {"a 20 MiB picture", R"({"deviceGuid":"d1","auditFaceImg":")" + std::string(20 << 20, 'A') + R"("})",
       errors::cause::SizeLimit},
  };
  auto ctx = context::Background();
  for (const auto& c : cases) {
    auto err = logs->CreateRaw(ctx, Raw(c.json));
    EXPECT_EQ(errors::CodeOf(err), c.code) << c.name << ": " << errors::Text(err);
  }
  // Refused transactions leave neither a record nor an announcement.
  EXPECT_EQ(Count(), 0);
  EXPECT_TRUE(websocket->Events().empty());
  // 99 nested objects and the document itself make 100 levels, exactly the limit.
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(nested(99))), nullptr) << "as deep as the store keeps";
  EXPECT_EQ(Count(), 1);
}

TEST_F(TransactionLogsTest, LatestTimestampListAndPicture) {
  auto ctx = context::Background();
  auto none = logs->GetDeviceLatestTimestamp(ctx, "d1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, rec::Time{});
  // Entries are one minute apart and numbered 1 to 25, so number and time rise together and the
  // latest is at 00:25.
  for (int i = 1; i <= 25; ++i) {
    auto r = Raw(R"({"deviceGuid":"d1","firstName":"Ann.Lee","transactionType":"Clock in"})");
    r["transactionId"] = rec::Any(i);
    r["timestamp"] = rec::Any(*rec::ParseTime("2024-01-01T00:00:00Z") + std::chrono::minutes(i));
    // Every fifth entry gets the name AnnxLee, five in all. If the dot were read as a pattern
    // character they would match "ann.lee" too, giving 25 hits where 20 are expected.
    r["firstName"] = rec::Any(i % 5 == 0 ? std::string("AnnxLee") : std::string("Ann.Lee"));
    if (i == 3) r["auditFaceImg"] = rec::Any(std::string("/9j/AA=="));
    // Entry 4 alone has an empty type, which accounts for the counts of 1 and 24 below.
    if (i == 4) r["transactionType"] = rec::Any(std::string(""));
    ASSERT_EQ(logs->CreateRaw(ctx, std::move(r)), nullptr);
  }
  auto latest = logs->GetDeviceLatestTimestamp(ctx, "d1");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(*latest, *rec::ParseTime("2024-01-01T00:25:00Z"));

  ListTransactionLogsRequestQuery q;
  // Newest first, pages 1 and 2 take entries 25 to 6, so page 3 holds the last five and begins
  // with number 5. The count stays at 25.
  q.Pagination.Page = 3;
  q.Pagination.Size = 10;
  q.Sort = "timestampDesc";
  auto page = logs->List(ctx, q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->second, 25);
  ASSERT_EQ(page->first.size(), 5u);
  EXPECT_EQ(page->first[0].TransactionID, 5);

  struct Case {
    const char* name;
    std::function<void(ListTransactionLogsRequestQuery&)> set;
    std::int64_t count;
  };
  // Each case changes a single aspect of an otherwise empty query. The unbalanced "([" has to find
  // nothing and must not fail, which shows that search text is not compiled as a pattern.
  const Case cases[] = {
      {"search is literal", [](auto& q) { q.Search = "ann.lee"; }, 20},
      {"number search", [](auto& q) { q.Search = "17"; }, 1},
      {"empty type present", [](auto& q) { q.TransactionType = ""; }, 1},
      {"type", [](auto& q) { q.TransactionType = "Clock in"; }, 24},
      {"from after to",
       [](auto& q) {
         q.From = *rec::ParseTime("2024-01-02T00:00:00Z");
         q.To = *rec::ParseTime("2024-01-01T00:00:00Z");
       },
       0},
      {"pattern characters", [](auto& q) { q.Search = "(["; }, 0},
  };
  for (const auto& c : cases) {
    ListTransactionLogsRequestQuery query;
    c.set(query);
    auto got = logs->List(ctx, query);
    ASSERT_TRUE(got.ok()) << c.name << ": " << errors::Text(got.err());
    EXPECT_EQ(got->second, c.count) << c.name;
  }

  // Searching for 3 finds only number 3, not 13 or 23, so numbers are compared whole. Entry 3 is
  // also the one with a picture.
  ListTransactionLogsRequestQuery by_number;
  by_number.Search = "3";
  auto third = logs->List(ctx, by_number);
  ASSERT_EQ(third->first.size(), 1u);
  EXPECT_EQ(third->first[0].AuditFaceImg, "/api/transactionLogs/" + third->first[0].ID + "/auditFaceImg");
  // The list shows a path in place of the picture, and the stored base64 text is still available
  // by id. An unknown id gives an empty text, not an error.
  EXPECT_EQ(*logs->GetAuditFaceImage(third->first[0].ID), "/9j/AA==");
  EXPECT_EQ(*logs->GetAuditFaceImage("nothing"), "");
}

TEST_F(TransactionLogsTest, ExportRowsAndAudit) {
  auto ctx = context::Background();
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":1,"deviceSn":"SN1","IrisScore":0.5,)"
                                     R"("elapsedTime":1500000,"userId":"=cmd"})")),
            nullptr);
  io_engine::StringWriter csv;
  ASSERT_EQ(logs->Export(ctx, csv, "csv", {}), nullptr);
  // Takes the first line only, as the header ends at the first CRLF.
  auto lines = csv.text.substr(0, csv.text.find("\r\n"));
  EXPECT_EQ(lines,
            "Timestamp,DeviceName,DeviceSN,TransactionID,UserID,FirstName,LastName,CardID,Pin,TransactionType,"
            "TransactionResult,RecogMode,MatchedEye,IrisScore,FaceScore,FusionScore,ElapsedTime,IPD,"
            "UserTemperature");
  // The eight fields from FirstName to MatchedEye were not reported and stay empty, while
  // unreported scores print as 0. The elapsed time of 1500000 appears as 1.5e+06.
  EXPECT_NE(csv.text.find(",SN1,1,=cmd,,,,,,,,,0.5,0,0,1.5e+06,0,0\r\n"), std::string::npos) << csv.text;

  io_engine::StringWriter json;
  ASSERT_EQ(logs->Export(ctx, json, "json", {}), nullptr);
  // The picture column belongs to JSON exports and is written even when there is no picture.
  EXPECT_NE(json.text.find("\"AuditFaceImg\": \"\""), std::string::npos) << json.text;

  io_engine::StringWriter pdf;
  // No file comes out, but the attempt still reaches the audit trail as the third entry.
  EXPECT_EQ(errors::CodeOf(logs->Export(ctx, pdf, "pdf", {})), errors::cause::UnsupportedFileType);

  auto entries = audit->Get(ctx, {});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->second, 3);
  // The entries come in the order they were written, so index 2 is the failed pdf export.
  EXPECT_EQ(*entries->first[2].Result, kFailed);
  EXPECT_EQ(*entries->first[0].AuditAction, kExportTransactions);
}

TEST_F(TransactionLogsTest, AnExportWhoseAuditEntryCannotBeWrittenFails) {
  auto ctx = context::Background();
  ASSERT_EQ(logs->CreateRaw(ctx, Raw(R"({"deviceGuid":"d1","transactionId":1})")), nullptr);
  // The cases combine an export that works or fails with an audit entry that works or fails. The
  // code is compared only when an error is returned.
  struct Case {
    const char* name;
    const char* extension;
    bool audit_fails;
    errors::cause::Code code;  // InternalError with no failure means none
    bool fails;
  } cases[] = {
      {"written and audited", "csv", false, errors::cause::InternalError, false},
      {"written, not audited", "csv", true, errors::cause::InternalError, true},
      {"json written, not audited", "json", true, errors::cause::InternalError, true},
      {"the export's own failure comes first", "pdf", true, errors::cause::UnsupportedFileType, true},
  };
  for (const auto& c : cases) {
    if (c.audit_fails) {
      // Arms a failure of the next insert into auditLogs alone, so the export still reads its
      // records normally. It is armed anew for each case that needs it.
      Command("admin", dal::mgo::testing::J(R"({"devdbFailNext": "insert", "on": "auditLogs", "db": "kova"})"));
    }
    io_engine::StringWriter out;
    auto err = logs->Export(ctx, out, c.extension, {});
    EXPECT_EQ(err != nullptr, c.fails) << c.name << ": " << errors::Text(err);
    if (err) {
      EXPECT_EQ(errors::CodeOf(err), c.code) << c.name;
    }
  }
  auto entries = audit->Get(ctx, {});
  ASSERT_TRUE(entries.ok());
  // Four exports ran, and the audit insert was made to fail in three of them.
  EXPECT_EQ(entries->second, 1) << "only the first export was recorded";
}

// The catch-up after a terminal comes back stores what it can of each transaction and leaves out
// what the store cannot hold, so one bad entry never stops the others.
class TransactionCatchUpTest : public testing::FleetStorageTest {};

TEST_F(TransactionCatchUpTest, OneBadEntryNeverStopsTheOthers) {
  Start({.count = 1});
  auto d = Activated(0);
  std::string deep = "1";
  // 200 levels are well past the limit of 100, so the third entry cannot be stored.
  for (int i = 0; i < 200; ++i) deep.insert(0, R"({"a":)").append("}");
  // The second entry has a text number and the third is too deep, with a good entry before and
  // after them. Number 4 shows whether the run carries on.
  ASSERT_FALSE(fleet_->terminal(0).AddTransactions(R"([{"transactionID":1,"userID":"a"},)"
                                                   R"({"transactionID":"tx-2","userID":"b"},)"
                                                   R"({"transactionID":3,"userID":"c","extra":)" +
                                                   deep + R"(},{"transactionID":4,"userID":"d"}])"));
  auto websocket = std::make_shared<testing::PushRecorder>();
  // The audit component is null because nothing is exported here.
  auto logs = NewTransactionLogsComponent(storage_, nullptr, io_engine::NewEngine(), client_, websocket, fleet_->log());
  auto ids = logs->ApplyDeviceLatestTransactions(ctx_, d.ID);
  ASSERT_TRUE(ids.ok()) << errors::Text(ids.err());
  // Numbers 1 and 4 are stored as sent, and "tx-2" is stored without its number. Only the deep
  // entry is missing.
  EXPECT_EQ(ids->size(), 3u);
  // The two warnings have different sources: the batch loop logs an entry it leaves out, and Store
  // logs a field it leaves out. One of each is expected.
  EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, "transaction from device " + d.ID + " left out"), 1u);
  EXPECT_EQ(fleet_->log()->Count(logger::Level::Warn, "transaction from device " + d.ID + ": transactionId"), 1u);
  auto listed = logs->List(ctx_, ListTransactionLogsRequestQuery{});
  ASSERT_TRUE(listed.ok()) << errors::Text(listed.err());
  EXPECT_EQ(listed->second, 3);
}

}  // namespace
}  // namespace kova::component
