/*
 * Runs user changes against real storage and compares three things: the error returned, the users
 * stored and the audit entries written. The tests are tables of cases worked through in a loop
 * over the same storage, so the order of the cases matters wherever one leaves something behind.
 * Errors are compared as short code strings, which tells apart failures that share a cause.
 */
#include "pkg/component/users_fixture_test.h"

namespace kova::component {
namespace {

using namespace testing;
namespace fmtc = errors::format;

// An argument left as nullopt stays unset in the request, which is not the same as asking for an
// empty value.
api::models::UpdateUserRequest Change(const std::string& id, std::optional<std::string> userID,
                                      std::optional<std::string> first = std::nullopt) {
  api::models::UpdateUserRequest r;
  r.ID = id;
  r.UserID = std::move(userID);
  r.FirstName = std::move(first);
  return r;
}

// Each error of a failure: its format (0 for none), its cause and its arguments.
std::vector<std::string> Failures(const errors::error& err) {
  std::vector<std::string> out;
  auto one = [&](const errors::error& e) {
    auto coded = errors::AsError(e);
    // An error that carries no code is listed as "plain", so it cannot pass for an expected one.
    if (!coded) return out.push_back("plain");
    // The parts are joined by slashes: "1000/5003/UserID/n" is format 1000, cause 5003 and the
    // arguments UserID and n, while "0/5021" has a cause but no format.
    std::string text = std::to_string(coded->format() ? coded->format()->code() : 0) + "/" +
                       std::to_string(static_cast<int>(coded->code()));
    if (coded->format()) {
      for (const auto& a : coded->format()->args()) text += "/" + a.text;
    }
    out.push_back(text);
  };
  // A list of errors gives one string per member in its own order, a single error gives one, and
  // null gives an empty vector.
  if (auto list = std::dynamic_pointer_cast<errors::Errors>(err)) {
    for (const auto& m : list->members()) one(m);
  } else if (err) {
    one(err);
  }
  return out;
}

TEST_F(UsersFilesTest, UserIDClashesAreRefusedWithNothingWritten) {
  const std::string a = Seed(Person("1", "Ann")), b = Seed(Person("2", "Bo"));
  // The third user is in none of the requests; it is there to hold the userID 3 that later cases
  // claim.
  Seed(Person("3", "Cy"));
  const std::vector<std::string> header{"guid", "userId", "firstName"};
  // A bulk clash is expected to give two errors with the same cause and argument but different
  // formats, hence two prefixes.
  const std::string taken = "1000/5003/UserID/", failed = "1002/5003/UserID/";
  struct Case {
    const char* name;
    std::optional<api::models::UpdateUsersRequest> bulk;  // else the file is imported
    std::string file;
    std::vector<std::string> failures;
  } cases[] = {
      {"two entries claim one new userID",
       api::models::UpdateUsersRequest{Change(a, "n"), Change(b, "n")},
       "",
       {taken + "n", failed + "n"}},
      {"the claims differ only by blanks",
       api::models::UpdateUsersRequest{Change(a, "n1"), Change(b, " n 1")},
       "",
       {taken + "n1", failed + "n1"}},
      {"an entry claims the userID an earlier entry keeps",
       api::models::UpdateUsersRequest{Change(a, std::nullopt, "Anne"), Change(b, "1")},
       "",
       {taken + "1", failed + "1"}},
      {"an entry claims a stored user's userID",
       api::models::UpdateUsersRequest{Change(a, std::nullopt, "Anne"), Change(b, "3")},
       "",
       {taken + "3", failed + "3"}},
      {"two import rows claim one new userId",
       std::nullopt,
       File("csv", header, {{a, "n", "Ann"}, {b, "n", "Bo"}}),
       {"0/5021"}},
      {"an import row claims a stored user's userId",
       std::nullopt,
       File("csv", header, {{a, "4", "Anne"}, {b, "3", "Bo"}}),
       {"1011/5000/3"}},
  };
  // One snapshot serves all cases, because none of them may write. Even the valid entry beside the
  // refused one, such as the new first name Anne, must not be stored.
  const auto before = VisibleAll(Stored());
  for (const auto& c : cases) {
    auto err = c.bulk ? users_->UpdateUsers(ctx_, *c.bulk) : Import(c.file);
    EXPECT_EQ(Failures(err), c.failures) << c.name << ": " << errors::Text(err);
    EXPECT_EQ(VisibleAll(Stored()), before) << c.name << ": nothing is written";
  }
  // Entries would pile up over the loop, so one look at the end covers all the cases.
  EXPECT_TRUE(Audits("modify_user").empty()) << "no refused entry is pushed or audited";

  // The same user named twice keeps its own claim.
  ASSERT_EQ(users_->UpdateUsers(ctx_, {Change(a, "n"), Change(a, "n", "Anne")}), nullptr);
  EXPECT_EQ(One(a)->UserID, "n");
  // Polled, since the entry is written by a job that may finish after UpdateUsers returns. The two
  // requests for one user leave a single entry.
  EXPECT_TRUE(Eventually([&] { return Audits("modify_user").size() == 1; }));
}

TEST_F(UsersFilesTest, ASignInLoginIsHeldByOneUserOnly) {
  auto admin = Person("a1", "Root");
  admin.IsAdmin = true;
  admin.Login = "admin";
  Seed(admin);
  struct Case {
    const char* name;
    std::string login;
    bool is_admin;
    bool refused;
  } cases[] = {
      {"the login of an administrator", "admin", true, true},
      {"the same login for a user who is no administrator", "admin", false, true},
      {"a login in other letters is another login", "Admin", true, false},
      {"a new login", "boss", true, false},
      {"no login", "", false, false},
      {"no login again", "", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new userID for each case makes the login the only thing that can clash.
    auto user = Person("n" + std::to_string(++n), "New");
    user.Login = c.login;
    user.IsAdmin = c.is_admin;
    // Counted anew per case, because users created by earlier cases stay stored.
    const auto count = Stored().size();
    auto err = users_->Create(ctx_, user, "s3cret");
    EXPECT_EQ(err != nullptr, c.refused) << c.name << ": " << errors::Text(err);
    EXPECT_EQ(Stored().size(), count + (c.refused ? 0 : 1)) << c.name;
    if (!c.refused) continue;
    // The cause is the one also used for a taken userID; the format is what makes the message
    // speak of the login.
    EXPECT_TRUE(errors::IsCause(err, {Code::UserIDExist})) << c.name;
    EXPECT_EQ(errors::Unwrap(err, ""), "User with this login " + c.login + " already exists") << c.name;
  }
  auto failed = Audits("add_user");
  // Two is the number of refused cases in the table. Successful creations are audited under the
  // same action, so the result has to be checked.
  EXPECT_EQ(std::count_if(failed.begin(), failed.end(), [](const auto& a) { return *a.Result == "failed"; }), 2);

  // Holders made before the check existed still keep anyone else from the login.
  admin.UserID = "a2";
  // Seeding the administrator again under another userID leaves two holders of one login, which
  // Create itself would have refused.
  Seed(admin);
  auto again = Person("n9", "New");
  again.Login = "admin";
  again.IsAdmin = true;
  EXPECT_TRUE(errors::IsCause(users_->Create(ctx_, again, "s3cret"), {Code::UserIDExist}));
}

TEST_F(UsersFilesTest, UpdatesAreAuditedWithTheirUserAndValuesBiometricsLeftOut) {
  const std::string pending = Seed(Person("1", "Ann"));
  auto held = Person("2", "Bo");
  // The template values share the prefixes FACE- and IRIS-, so the search at the end finds old and
  // new ones alike.
  held.FaceCode = "FACE-OLD";
  held.LIrisCode = "IRIS-OLD";
  held.Status = "active";
  held.Active = true;
  held.RecogMode = "Iris";
  const std::string active = Seed(held);
  // Takes a lambda that sets the fields of interest; the other fields stay unset and so are not
  // part of the change.
  auto request = [](const std::string& id, auto change) {
    api::models::UpdateUserRequest r;
    r.ID = id;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    api::models::UpdateUserRequest request;
    errors::cause::Code code;                         // InternalError stands for success here
    std::string resource;                             // the user id the entry names
    std::optional<std::vector<std::string>> changed;  // the keys recorded as changed, when checked
  } cases[] = {
      {"a status the user cannot take",
       request(pending,
               [](auto& r) {
                 // The department is sent along to show that the values asked for are recorded
                 // even though the status makes the whole update fail.
                 r.Status = "active";
                 r.Department = "QA";
               }),
       Code::StatusNotApplicable, "1", std::vector<std::string>{"department", "status"}},
      {"a userID of another user", request(pending, [](auto& r) { r.UserID = "2"; }), Code::UserIDExist, "",
       std::nullopt},
      {"no such user", request("d0000000000000000099", [](auto& r) { r.Department = "QA"; }), Code::UserNotFound, "",
       std::vector<std::string>{}},
      {"new templates with a new department",
       request(active,
               [](auto& r) {
                 // The templates do change here, yet department must be the only key recorded.
                 r.FaceCode = "FACE-NEW";
                 r.LIrisCode = "IRIS-NEW";
                 r.Department = "Lab";
               }),
       Code::InternalError, "2", std::vector<std::string>{"department"}},
  };
  for (auto& c : cases) {
    auto err = users_->UpdateUser(ctx_, c.request);
    if (c.code == Code::InternalError) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << errors::Text(err);
    } else {
      EXPECT_TRUE(errors::IsCause(err, {c.code})) << c.name << ": " << errors::Text(err);
    }
    auto entries = Audits("modify_user");
    ASSERT_FALSE(entries.empty()) << c.name;
    // Entries accumulate over the cases, so the last one is taken as the entry of the update just
    // made.
    const auto& entry = entries.back();
    EXPECT_EQ(*entry.Result, c.code == Code::InternalError ? "success" : "failed") << c.name;
    // The user id is empty in the two cases that fail before mergeUser has filled its result: the
    // clash and the unknown user.
    EXPECT_EQ(entry.UserInfo ? entry.UserInfo->UserID : "", c.resource) << c.name;
    std::vector<std::string> changed;
    if (entry.Details) {
      for (const auto& [key, value] : entry.Details->CurrentValue) changed.push_back(key);
    }
    // A case with nullopt skips this check, whereas an empty list demands that no key was
    // recorded.
    if (c.changed) {
      EXPECT_EQ(changed, *c.changed) << c.name;
    }
    // The filter is empty, so entries of earlier cases and other actions are searched too.
    auto stored = storage_->AuditLogs()->Find(ctx_, filter::NewFilters(), option::NewFindOptions());
    ASSERT_TRUE(stored.ok());
    for (const auto& e : *stored) {
      // The record is searched as a whole in its JSON form, so a template would be found in
      // whichever field it had ended up.
      auto json = shared::record::ToJson(e);
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(json->find("FACE-"), std::string::npos) << *json;
      EXPECT_EQ(json->find("IRIS-"), std::string::npos) << *json;
    }
  }
}

}  // namespace
}  // namespace kova::component
