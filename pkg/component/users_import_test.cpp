/*
 * Runs user exports and imports against the fixture's storage and compares the stored users and
 * audit entries afterwards. Exported files are fed back into Import to show that each format
 * carries the users whole, and hand-built files drive the rules for updating, creating and
 * refusing rows. Successful imports are audited by worker-pool jobs, one per pushed user, so those
 * counts are waited for; a failed import is audited once, before Import returns. Audit counts add
 * up within a test, so an added import or export shifts the later numbers.
 */
#include "pkg/component/users_fixture_test.h"

namespace kova::component {
namespace {

using namespace testing;

TEST_F(UsersFilesTest, EachFormatExportsAndImportsTheSameUsersAndCards) {
  auto a = Person("7", "Ann");
  // The comma, the quotes and the line break force the CSV codec to quote and escape the cell;
  // unquoted, they would split the row.
  a.Department = "R&D, \"west\"\nsecond line";
  a.Cards = {Card(1001), Card(1002)};
  a.Status = "active";
  a.Active = true;
  a.RecogMode = "Iris";
  // Text that looks like a formula has to come back as the same text, not as its result.
  a.UserDefined3 = "=1+1";
  const std::string ida = Seed(a), idc = Seed(Person("9", "Cy"));
  const auto want = VisibleAll(Stored());
  for (const char* extension : {"csv", "xlsx", "json"}) {
    // The unknown id adds no row, as the comparison with the two seeded users shows.
    std::string file = Export(extension, std::string(ida).append(",").append(idc).append(",nosuchid"));
    // With the store emptied, each row finds no stored user and is created under the guid from the
    // file, so the ids can be compared too.
    ASSERT_EQ(storage_->Users()->DeleteMany(ctx_, filter::NewFilters()), nullptr);
    ASSERT_EQ(Import(file), nullptr) << extension;
    EXPECT_EQ(VisibleAll(Stored()), want) << extension;
    const auto ann = *One(ida);
    for (const auto& card : ann.Cards) EXPECT_FALSE(card.FormatName.empty()) << "the format is named again";
  }

  // Templates travel in JSON only: a CSV import leaves them alone, a JSON one brings them back.
  auto b = Person("8", "Bo");
  b.FaceCode = "FACE";
  // Neither empty nor pending, so settling the status of an active user leaves it as it is. This
  // lets the JSON import bring back "inactive" together with Active set.
  b.Status = "inactive";
  b.Active = true;
  b.RecogMode = "FaceOrIris";
  const std::string idb = Seed(b);
  std::string csv = Export("csv", idb), json = Export("json", idb);
  // The user is still stored and its row changes nothing, so this import writes no user and adds
  // no audit entry.
  ASSERT_EQ(Import(csv), nullptr);
  EXPECT_EQ(One(idb)->FaceCode, "FACE");
  ASSERT_EQ(storage_->Users()->DeleteMany(ctx_, filter::NewFilters(filter::WhereID().Equal(idb))), nullptr);
  ASSERT_EQ(Import(json), nullptr);
  b.ID = idb;
  EXPECT_EQ(Visible(*One(idb)), Visible(b));

  // Three formats with two created users each give 6 entries, the JSON import of Bo gives the
  // seventh, and the unchanged CSV import gives none.
  EXPECT_TRUE(Eventually([&] { return Audits("import_users").size() == 3 * 2 + 1; })) << "one per user pushed";
  for (const auto& e : Audits("import_users")) EXPECT_EQ(*e.Result, "success");
  EXPECT_EQ(Audits("export_users").size(), 5u);
}

TEST_F(UsersFilesTest, ExportColumns) {
  auto a = Person("7", "Ann");
  a.Cards = {Card(1001), Card(1002)};
  std::string ida = Seed(a), idb = Seed(Person("8", "Bo"));
  std::string both = Export("csv", ida + "," + idb);
  auto lines = both.substr(0, both.find("\r\n"));
  EXPECT_EQ(lines,
            "guid,userId,firstName,lastName,department,emailAddr,phoneNum,recogMode,status,userDefined1,userDefined2,"
            "userDefined3,userDefined4,userDefined5,Card1_formatID,Card1_cardID,Card1_facilityCode,Card1_wiegandData,"
            "Card2_formatID,Card2_cardID,Card2_facilityCode,Card2_wiegandData");
  // Bo has no cards but shares the file with Ann, who has two: after his status come 5 userDefined
  // cells and 2 x 4 card cells, all empty.
  EXPECT_NE(both.find(idb + ",8,Bo,,,,,,pending" + std::string(5 + 8, ',') + "\r\n"), std::string::npos) << both;
  // Without a user holding several cards, the card columns carry no number.
  std::string plain = Export("csv", idb);
  EXPECT_NE(plain.find(",userDefined5,Card_formatID,Card_cardID,Card_facilityCode,Card_wiegandData\r\n"),
            std::string::npos);
  std::string none = Export("json", "");
  EXPECT_EQ(none, "[]\n") << "an empty id list gives the header only";
  EXPECT_NE(Export("json", idb).find("\"faceCode\": \"\""), std::string::npos);

  io_engine::StringWriter out;
  EXPECT_TRUE(errors::IsCause(users_->Export(ctx_, out, "pdf", idb), {Code::UnsupportedFileType}));
  auto audits = Audits("export_users");
  // Five exports ran, counting the one inside the expectation above and the refused "pdf", which
  // is audited as failed.
  ASSERT_EQ(audits.size(), 5u);
  EXPECT_EQ(std::count_if(audits.begin(), audits.end(), [](const auto& e) { return *e.Result == "failed"; }), 1);
}

TEST_F(UsersFilesTest, ImportedRowsUpdateOrCreateByTheirRules) {
  auto active = Person("1", "Ann");
  active.Status = "active";
  active.Active = true;
  active.RecogMode = "Iris";
  active.Department = "Sales";
  active.Cards = {Card(501)};
  auto pending = Person("2", "Bo");
  pending.Department = "Ops";
  const std::string ida = Seed(active), idb = Seed(pending);
  const std::string fresh = shared::guid::New();
  // Ann loses her only card: pending, inactive, recognition mode kept. Bo gets a card and no
  // status: active as a new user would be. A new row without guid gets an id; one with an unknown
  // guid keeps it. Blanks leave user ids.
  std::string file =
      File("csv", {"guid", "userId", "firstName", "status", "Card_formatID", "Card_cardID", "Card_facilityCode"},
           {{ida, "1", "Ann", "active", "", "", ""},
            {idb, "2", "Bo", "", format_, "777", formatHasFacility_ ? "12" : ""},
            {"", " 3 3 ", "Cy", "", "", "", ""},
            {fresh, "4", "Di", "inactive", "", "", ""}});
  auto err = Import(file);
  ASSERT_EQ(err, nullptr) << errors::Text(err);
  auto ann = *One(ida);
  EXPECT_EQ(ann.Status, "pending");
  EXPECT_FALSE(ann.Active);
  EXPECT_EQ(ann.RecogMode, "Iris");
  EXPECT_TRUE(ann.Cards.empty());
  EXPECT_EQ(ann.Department, "Sales") << "a file without the column keeps the field";
  auto bo = *One(idb);
  EXPECT_EQ(bo.Status, "active");
  EXPECT_TRUE(bo.Active);
  // Bo had no recognition mode, so becoming active filled in the default; Ann kept hers because
  // she became inactive.
  EXPECT_EQ(bo.RecogMode, "FaceOrIris");
  ASSERT_EQ(bo.Cards.size(), 1u);
  EXPECT_EQ(bo.Cards[0].CardID, 777u);
  EXPECT_FALSE(bo.Cards[0].FormatName.empty());
  auto all = Stored();
  ASSERT_EQ(all.size(), 4u);
  auto cy = std::find_if(all.begin(), all.end(), [](const auto& u) { return u.FirstName == "Cy"; });
  EXPECT_EQ(cy->UserID, "33");
  EXPECT_TRUE(shared::guid::IsValid(cy->ID));
  EXPECT_EQ(cy->Status, "pending");
  EXPECT_EQ(cy->CreatedVia, "KVA");
  auto di = *One(fresh);
  EXPECT_EQ(di.Status, "pending") << "a new user without credentials is pending";

  // An empty cell clears; an unchanged file writes nothing and schedules nothing.
  ASSERT_EQ(Import(File("csv", {"guid", "department"}, {{idb, ""}})), nullptr);
  EXPECT_EQ(One(idb)->Department, "");
  EXPECT_TRUE(One(idb)->Cards.empty()) << "no card columns: the cards go";
  // Four users from the first file and one from the second.
  EXPECT_TRUE(Eventually([&] { return Audits("import_users").size() == 5; }));
  const auto before = One(fresh)->UpdatedAt;
  ASSERT_EQ(Import(Export("csv", fresh)), nullptr);
  EXPECT_EQ(One(fresh)->UpdatedAt, before);
  // A job scheduled by mistake would write its entry later, so an immediate count could pass
  // wrongly; the pause gives such a job time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Audits("import_users").size(), 5u);
}

TEST_F(UsersFilesTest, AnImportTakesAsManyRowsAsItsBound) {
  Rows rows;
  // Exactly kImportMaxRows rows: the bound is checked before a row is added, so the last one still
  // fits and the next read meets the end of the file.
  for (std::int64_t i = 0; i < kImportMaxRows; ++i) rows.push_back({"n" + std::to_string(i)});
  for (const char* extension : {"csv", "json", "xlsx"}) {
    // The rows carry no guid and would be created anew for each format, clashing with the user ids
    // left by the previous one.
    ASSERT_EQ(storage_->Users()->DeleteMany(ctx_, filter::NewFilters()), nullptr);
    auto err = Import(File(extension, {"userId"}, rows));
    ASSERT_EQ(err, nullptr) << extension << ": " << errors::Text(err);
    EXPECT_EQ(Stored().size(), rows.size()) << extension;
  }
}

TEST_F(UsersFilesTest, FailedImportsStoreNothing) {
  auto active = Person("1", "Ann");
  active.Status = "active";
  active.Active = true;
  active.Cards = {Card(501)};
  const std::string ida = Seed(active);
  const std::string idb = Seed(Person("2", "Bo"));
  const std::vector<std::string> header{"guid", "userId", "firstName"};
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n" + std::string(200, '\0');
  // Equal rows compress well: the workbook stays under 1 MiB, as asserted below, while its
  // contents are far larger.
  Rows many(20000, {"", "9", std::string(40, 'a')});
  std::string bomb = File("xlsx", header, many);
  ASSERT_LT(bomb.size(), 1u << 20);
  // One row more than an import takes, each row fine on its own: refused before the users are built.
  Rows over;
  for (std::int64_t i = 0; i <= kImportMaxRows; ++i) over.push_back({"", "n" + std::to_string(i), "a"});
  // The cases fail at different stages: on the detected type, while rows are read and checked, on
  // a repeated guid, on a status the stored user does not allow, or once the users are built. The
  // cases share one store, so a case that wrote something would also upset those after it.
  struct Case {
    const char* name;
    std::string file;
    Code code;
  } cases[] = {
      {"pdf", pdf, Code::UnsupportedFileType},
      {"header only", "guid,userId,firstName\r\n", Code::AllUserImportFails},
      {"empty json list", "[]", Code::AllUserImportFails},
      {"name too long", File("csv", header, {{"", "5", "Ok"}, {"", "6", std::string(51, 'x')}}), Code::ValidationError},
      {"bad status", File("json", {"userId", "status"}, {{"5", "gone"}}), Code::ValidationError},
      {"short csv row", "guid,userId,firstName\r\n,5\r\n", Code::InternalError},
      {"number for a text", R"([{"userId": 5}])", Code::InternalError},
      {"card id not a number", File("csv", {"userId", "Card1_formatID", "Card1_cardID"}, {{"5", format_, "12a"}}),
       Code::InternalError},
      {"pending with a card for an active user",
       File("csv", {"guid", "userId", "status", "Card_formatID", "Card_cardID", "Card_facilityCode"},
            {{ida, "1", "pending", format_, "501", formatHasFacility_ ? "12" : ""}}),
       Code::StatusNotApplicable},
      {"same guid twice", File("csv", header, {{idb, "2", "B"}, {idb, "2", "C"}}), Code::DuplicateGUID},
      {"same guid twice, once unchanged", File("csv", header, {{idb, "2", "Bo"}, {idb, "2", "C"}}),
       Code::DuplicateGUID},
      {"user id of another user", File("csv", header, {{"", "1", "New"}}), Code::InternalError},
      {"card of another user",
       File("csv", {"userId", "Card_formatID", "Card_cardID", "Card_facilityCode"},
            {{"5", format_, "501", formatHasFacility_ ? "12" : ""}}),
       Code::InternalError},
      {"expands past the limit", bomb, Code::SizeLimit},
      {"csv rows past the bound", File("csv", header, over), Code::SizeLimit},
      {"json rows past the bound", File("json", header, over), Code::SizeLimit},
      {"xlsx rows past the bound", File("xlsx", header, over), Code::SizeLimit},
  };
  const auto before = Stored();
  for (const auto& c : cases) {
    auto err = Import(c.file);
    ASSERT_NE(err, nullptr) << c.name;
    // The file without rows is told as a list of that one failure.
    auto list = std::dynamic_pointer_cast<errors::Errors>(err);
    // A list with a single member is unwrapped to reach its code; other errors are checked as they
    // are.
    const auto& coded = list && list->members().size() == 1 ? list->members().front() : err;
    EXPECT_TRUE(errors::IsCause(coded, {c.code})) << c.name << ": " << errors::Text(err);
    EXPECT_EQ(Stored().size(), before.size()) << c.name;
    // Picks Ann out of the two seeded users whichever order the store returned them in.
    EXPECT_EQ(Visible(*One(ida)), Visible(before[before[0].ID == ida ? 0 : 1])) << c.name;
  }
  auto audits = Audits("import_users");
  // One entry per case shows that no user was pushed on the way to a failure, since each push
  // would have added its own.
  EXPECT_EQ(audits.size(), std::size(cases));
  for (const auto& a : audits) EXPECT_EQ(*a.Result, "failed");
}

}  // namespace
}  // namespace kova::component
