/*
 * Checks what the callbacks component does with a terminal's reports: a user added, a user
 * modified, a biometric capture finished. The tests call it with a device ID and then look at the
 * outcomes: the user read back from storage, the pushes to other terminals, the websocket events
 * and the audit records. Pushes and audit calls are captured by lambdas in the fixture, and a test
 * makes a push fail by setting pushResult. Capture results are accepted after an Asked call for
 * the same socket and device, so those tests register their sockets first.
 */
#include "pkg/component/callbacks.h"

#include <gtest/gtest.h>

#include <tuple>

#include "pkg/api/models/devices.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
using dal::mgo::testing::Eventually;

// Members are filled in by SetUp and by the lambdas it installs. The lambdas hold a pointer to the
// fixture, so the component must not be used once the fixture is gone.
class CallbacksComponentTest : public dal::mgo::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage = Open();
    ASSERT_TRUE(storage);
    // The component looks up the reporting device before it accepts a report, so the tests need
    // one activated device in storage. Reports from "dev1" pass that check, and an ID such as
    // "nobody" does not.
    models::Device d;
    d.ID = "dev1";
    d.Status = std::string(models::kDeviceActivated);
    ASSERT_TRUE(storage->Devices()->InsertOne(ctx, d));
    CallbacksDeps deps;
    deps.storage = storage;
    // Each push is written down as one line of text that includes the excluded device, so a single
    // comparison checks the kind of push, the user and who was left out.
    deps.createSendAll = [this](const context::Context&, const models::User& u, const std::string& exclude) {
      pushes.push_back("create " + u.ID + " except " + exclude);
      return pushResult;
    };
    deps.updateSendAll = [this](const context::Context&, const models::User& u, const std::string& exclude) {
      pushes.push_back("update " + u.ID + " except " + exclude);
      return pushResult;
    };
    deps.audit = [this](const context::Context&, std::string_view action, bool ok, const models::User& resource,
                        const models::User* old, const models::User* now) -> errors::error {
      // old and now are pointers that may be null and belong to the caller. Their contents are
      // copied here so that a test can still read them after the call has returned.
      audits.push_back({std::string(action), ok, resource, old ? std::optional(*old) : std::nullopt,
                        now ? std::optional(*now) : std::nullopt});
      return nullptr;
    };
    deps.websocket = websocket;
    deps.captures = captures;
    deps.logger = log_;
    callbacks = NewCallbacksComponent(deps);
  }
  void TearDown() override {
    // storage is null when Open failed in SetUp. The test framework still runs TearDown after such
    // a failure, so the check is needed.
    if (storage) {
      EXPECT_EQ(storage->Shutdown(ctx), nullptr);
    }
    StorageTest::TearDown();
  }

  // The outer result tells whether the query worked, the inner optional whether the user exists. A
  // missing user is a normal empty answer, while a failed query also fails the test.
  std::optional<models::User> User(const std::string& id) {
    auto u = storage->Users()->FindOne(ctx, filter::NewFilters(filter::WhereID().Equal(id)), option::NewFindOptions());
    EXPECT_TRUE(u);
    return u ? *u : std::nullopt;
  }

  // One call to the audit function. An empty old or now means that a null pointer was passed for
  // it.
  struct Audit {
    std::string action;
    bool ok;
    models::User resource;
    std::optional<models::User> old, now;
  };

  context::Context ctx = context::Background();
  dal::mgo::PersistentPtr storage;
  std::shared_ptr<testing::PushRecorder> websocket = std::make_shared<testing::PushRecorder>();
  std::shared_ptr<CaptureRequests> captures = std::make_shared<CaptureRequests>();
  CallbacksComponentPtr callbacks;
  std::vector<std::string> pushes;
  // What both push lambdas return. It starts out as no error, and a test sets it to make later
  // pushes fail.
  errors::error pushResult;
  std::vector<Audit> audits;
};

TEST_F(CallbacksComponentTest, AddedUsersAreStoredPassedOnAndTold) {
  struct Case {
    std::string guid, status;
    bool active;
    std::string stored;
  };
  // A status that was sent wins; without one the Active flag decides. So g1 becomes "active" and
  // g2 "pending", while g3 stays "inactive" although Active is true.
  const std::vector<Case> cases = {
      {"g1", "", true, "active"}, {"g2", "", false, "pending"}, {"g3", "inactive", true, "inactive"}};
  for (const auto& c : cases) {
    models::User u;
    u.ID = c.guid;
    u.UserID = "U " + c.guid;
    u.Status = c.status;
    u.Active = c.active;
    auto id = callbacks->AddUser(ctx, "dev1", u);
    ASSERT_TRUE(id) << errors::Text(id.err());
    EXPECT_EQ(*id, c.guid);
    auto s = User(c.guid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Status, c.stored);
    EXPECT_EQ(s->CreatedVia, "Device");
    EXPECT_EQ(s->UserID, "U " + c.guid);  // kept as the terminal sent it
  }
  EXPECT_EQ(pushes,
            (std::vector<std::string>{"create g1 except dev1", "create g2 except dev1", "create g3 except dev1"}));
  auto events = websocket->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "userAdded");
  EXPECT_NE(events[0].payload.find(R"("id":"g1")"), std::string::npos) << events[0].payload;
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].action, "add_user");
  EXPECT_TRUE(audits[0].ok);
  EXPECT_EQ(audits[0].resource.ID, "g1");

  models::User fresh;
  auto id = callbacks->AddUser(ctx, "dev1", fresh);
  ASSERT_TRUE(id);
  // A user sent without an ID gets a generated one of 20 characters, and AddUser returns it.
  EXPECT_EQ(id->size(), 20u);
}

TEST_F(CallbacksComponentTest, AddingFailsForAnUnknownTerminalOrAStoredID) {
  models::User u;
  u.ID = "g1";
  u.UserID = "1";
  auto id = callbacks->AddUser(ctx, "nobody", u);
  ASSERT_FALSE(id);
  EXPECT_TRUE(errors::IsCause(id.err(), {errors::cause::DeviceNotFound}));
  EXPECT_FALSE(User("g1"));
  // A refused report is audited too, marked as failed, although nothing was stored or pushed.
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_FALSE(audits[0].ok);

  ASSERT_TRUE(callbacks->AddUser(ctx, "dev1", u));
  EXPECT_FALSE(callbacks->AddUser(ctx, "dev1", u));
  // The first AddUser made the one push. The second, with the same ID, fails before it gets that
  // far, so other terminals are not told about a user that was not stored.
  EXPECT_EQ(pushes.size(), 1u);

  // A failed push leaves the user stored and is the answer.
  pushResult = errors::Cause(errors::cause::DeviceNotRespond);
  u.ID = "g2";
  u.UserID = "2";
  EXPECT_FALSE(callbacks->AddUser(ctx, "dev1", u));
  // Storing comes before pushing and is not undone when the push fails. The caller gets the error
  // and the audit record says failed, but the user stays.
  EXPECT_TRUE(User("g2"));
  EXPECT_FALSE(audits.back().ok);
}

TEST_F(CallbacksComponentTest, ModifiedUsersTakeTheTerminalsFields) {
  models::User u;
  u.ID = "g1";
  u.UserID = "7";
  u.Login = "ann";
  u.Department = "R&D";
  u.FaceImg = "stored-face";
  u.LIrisCode = "stored-iris";
  u.FirstName = "Ann";
  // Inserted straight into storage, past the component, so the single push, event and audit record
  // expected below can come from ModifyUser alone.
  ASSERT_TRUE(storage->Users()->InsertOne(ctx, u));

  // FaceImg and Department are left out on purpose, since the two are treated differently when
  // they are missing from a report.
  api::models::OnUserModifiedRequest r;
  r.User.GUID = "g1";
  r.User.UserID = "7";
  r.User.FirstName = "Anna";
  r.User.LIrisCode = "new-iris";
  r.User.Active = true;
  r.User.AdminID = "boss";
  r.User.AdminPassword = "s3cret";
  ASSERT_EQ(callbacks->ModifyUser(ctx, "dev1", r), nullptr);
  auto s = User("g1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->FirstName, "Anna");
  EXPECT_EQ(s->FaceImg, "");  // not sent: emptied
  // Department was not sent either, yet it keeps its stored value, unlike the face image. Login is
  // kept in the same way.
  EXPECT_EQ(s->Department, "R&D");
  EXPECT_EQ(s->Status, "active");
  EXPECT_EQ(s->Login, "ann");
  EXPECT_FALSE(s->IsAdmin);
  EXPECT_EQ(s->AdminID, "boss");
  EXPECT_EQ(pushes, std::vector<std::string>{"update g1 except dev1"});
  ASSERT_EQ(websocket->Events().size(), 1u);
  EXPECT_EQ(websocket->Events()[0].event, "userModified");
  // The administrator password came in with the request, so this makes sure that it is not passed
  // on to the browsers with the event.
  EXPECT_EQ(websocket->Events()[0].payload.find("s3cret"), std::string::npos) << websocket->Events()[0].payload;

  ASSERT_EQ(audits.size(), 1u);
  const Audit& a = audits[0];
  EXPECT_EQ(a.action, "modify_user");
  EXPECT_TRUE(a.ok);
  ASSERT_TRUE(a.old && a.now);
  EXPECT_EQ(a.old->FirstName, "Ann");
  EXPECT_EQ(a.now->FirstName, "Anna");
  // The audit copies carry no iris code or face image, although the stored user and the request
  // had some. Active is false in the new copy as well, even though the request set it.
  for (const auto* v : {&*a.old, &*a.now}) {
    EXPECT_TRUE(v->LIrisCode.empty() && v->FaceImg.empty());
    EXPECT_FALSE(v->Active);
  }

  r.User.GUID = "missing";
  EXPECT_TRUE(errors::IsCause(callbacks->ModifyUser(ctx, "dev1", r), {errors::cause::UserNotFound}));
  EXPECT_FALSE(audits.back().ok);
  // The user was never found, so the audit record has no earlier state and its resource has no ID,
  // though the request named one.
  EXPECT_FALSE(audits.back().old);
  EXPECT_TRUE(audits.back().resource.ID.empty());
  // The request still names the missing user, so both the device and the user are unknown here.
  // The answer is DeviceNotFound, which shows that the device is checked first.
  EXPECT_TRUE(errors::IsCause(callbacks->ModifyUser(ctx, "nobody", r), {errors::cause::DeviceNotFound}));
}

// Whatever a terminal reports about a user, the console's login, administrator flag and
// password stay; the terminal's own role and administrator id are stored as it sent them, its
// password never.
TEST_F(CallbacksComponentTest, ATerminalReportNeverChangesWhoSignsIn) {
  const std::string hash = "$2a$04$abcdefghijklmnopqrstuuJbTFMdMdzhBBxNOsxcTGe4XYdMiL8Gy";
  models::User admin;
  admin.ID = "a1";
  admin.UserID = "admin";
  admin.Login = "admin";
  admin.IsAdmin = true;
  admin.IsPasswordChangeRequired = true;
  admin.SetPassword(hash);
  models::User plain;
  plain.ID = "p1";
  plain.UserID = "P1";
  ASSERT_TRUE(storage->Users()->InsertOne(ctx, admin));
  ASSERT_TRUE(storage->Users()->InsertOne(ctx, plain));

  struct Case {
    const char* name;
    // Refers to the users as they were inserted. ModifyUser works on the stored record, so these
    // keep the original values to compare with.
    const models::User& user;
    std::string role, adminID, adminPassword;
  };
  // The rows run one after another on the same stored users without a reset. That works because
  // the login, flags and password must equal the original after every row. The first row sends the
  // stored hash itself as the password, as a terminal would if it echoed what it held.
  const Case cases[] = {
      {"the administrator sent back as held", admin, "Administrator", "admin", hash},
      {"a new password for the administrator", admin, "Administrator", "admin", "Owned123"},
      {"a new login for the administrator", admin, "Administrator", "mallory", "Owned123"},
      {"the administrator no longer one on the terminal", admin, "", "", ""},
      {"a user made the terminal's administrator", plain, "Administrator", "trudy", "Owned123"},
  };
  for (const auto& c : cases) {
    api::models::OnUserModifiedRequest r;
    r.User.GUID = c.user.ID;
    r.User.UserID = c.user.UserID;
    r.User.Role = c.role;
    r.User.AdminID = c.adminID;
    r.User.AdminPassword = c.adminPassword;
    ASSERT_EQ(callbacks->ModifyUser(ctx, "dev1", r), nullptr) << c.name;
    auto s = User(c.user.ID);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Login, c.user.Login) << c.name;
    EXPECT_EQ(s->IsAdmin, c.user.IsAdmin) << c.name;
    EXPECT_EQ(s->IsPasswordChangeRequired, c.user.IsPasswordChangeRequired) << c.name;
    EXPECT_EQ(s->GetPassword(), c.user.GetPassword()) << c.name;
    EXPECT_EQ(s->AuthData.size(), c.user.AuthData.size()) << c.name;
    // These two follow the report even when it empties them: the fourth row sends "" for both, and
    // "" is what must be stored.
    EXPECT_EQ(std::tie(s->Role, s->AdminID), std::tie(c.role, c.adminID)) << c.name;
    EXPECT_EQ(s->AdminPassword, "") << c.name;
  }
}

TEST_F(CallbacksComponentTest, CaptureResultsReachTheAskingSocket) {
  models::User other;
  other.ID = "o1";
  other.UserID = "42";
  other.FirstName = "Bo";
  other.LastName = "Lind";
  other.FaceImg = "bo-face";
  ASSERT_TRUE(storage->Users()->InsertOne(ctx, other));

  // An Asked entry is used up by one result, so each of the six reports below gets a socket of its
  // own.
  for (const char* socket : {"s1", "s2", "s3", "s4", "s5", "s6"}) captures->Asked(socket, "dev1");
  api::models::OnCaptureResult r;
  r.FaceImg = "captured";
  r.Result = api::models::kCaptureSucceeded;
  ASSERT_EQ(callbacks->SendBiometrics(ctx, "dev1", "9", "s1", r), nullptr);
  // A duplicate means that the captured face already belongs to the user in r.UserID. For s2 that
  // is user 42 while user 9 was being captured, so the socket is told about Bo Lind and gets his
  // stored image.
  r.Result = api::models::kCaptureDuplicate;
  r.UserID = "42";
  ASSERT_EQ(callbacks->SendBiometrics(ctx, "dev1", "9", "s2", r), nullptr);
  // Here the duplicate is the very user being captured, 42. That is no conflict, so the socket
  // gets the captured image with empty user fields, just as after a plain success.
  ASSERT_EQ(callbacks->SendBiometrics(ctx, "dev1", "42", "s3", r), nullptr);
  // No user has the ID 404. This is the one report of the six that returns an error, and its
  // socket is still sent an errorNotify.
  r.UserID = "404";
  EXPECT_TRUE(errors::IsCause(callbacks->SendBiometrics(ctx, "dev1", "9", "s4", r), {errors::cause::UserNotFound}));
  r.Result = api::models::kCaptureFailed;
  ASSERT_EQ(callbacks->SendBiometrics(ctx, "dev1", "9", "s5", r), nullptr);
  // A code outside the known results is answered like a failed capture; the code itself shows up
  // in the log entry checked at the end.
  r.Result = api::models::CaptureResult{42};
  ASSERT_EQ(callbacks->SendBiometrics(ctx, "dev1", "9", "s6", r), nullptr);

  // The events may arrive after SendBiometrics has returned, so the test waits until all six are
  // there.
  ASSERT_TRUE(Eventually([&] { return websocket->Events().size() == 6; }));
  std::map<std::string, testing::Pushed> by;
  // Keyed by socket, so the checks do not depend on the order in which the events arrived.
  for (const auto& e : websocket->Events()) by[e.sockets.at(0)] = e;
  EXPECT_EQ(by["s1"].event, "userCaptureBiometrics");
  EXPECT_NE(by["s1"].payload.find(R"("userID":"","userName":"","faceImg":"captured")"), std::string::npos)
      << by["s1"].payload;
  EXPECT_NE(by["s2"].payload.find(R"("userID":"42","userName":"Bo Lind","faceImg":"bo-face")"), std::string::npos)
      << by["s2"].payload;
  EXPECT_NE(by["s3"].payload.find(R"("userID":"","userName":"","faceImg":"captured")"), std::string::npos)
      << by["s3"].payload;
  for (const char* s : {"s4", "s5", "s6"}) {
    EXPECT_EQ(by[s].event, "errorNotify") << s;
    EXPECT_NE(by[s].payload.find("Capture is failed"), std::string::npos) << by[s].payload;
  }
  EXPECT_EQ(log_->Count(logger::Level::Info,
                        "[SEND BIOMETRICS ERROR] SocketID: { s6 }, Error: { capture biometrics "
                        "result code: {42} is undefined }"),
            1u);
}

// A result is taken only from the terminal asked for that socket, and once; nothing reaches the
// socket otherwise.
TEST_F(CallbacksComponentTest, CaptureResultsComeOnlyFromTheTerminalAsked) {
  captures->Asked("s1", "dev1");
  api::models::OnCaptureResult r;
  r.Result = api::models::kCaptureSucceeded;
  struct Case {
    const char* name;
    std::string device, socket;
    bool taken;
  };
  // The order of the rows matters. The two refused reports come first and must not use up the
  // entry for s1, or the third row would fail. The third row uses it up, which is why the same
  // report is refused in the fourth.
  const Case cases[] = {
      {"another terminal", "dev2", "s1", false},
      {"a socket that asked nobody", "dev1", "s9", false},
      {"the terminal asked", "dev1", "s1", true},
      {"the terminal asked, again", "dev1", "s1", false},
  };
  for (const auto& c : cases) {
    auto err = callbacks->SendBiometrics(ctx, c.device, "9", c.socket, r);
    if (c.taken) {
      EXPECT_EQ(err, nullptr) << c.name;
    } else {
      EXPECT_TRUE(errors::IsCause(err, {errors::cause::OperationNotAllowed})) << c.name;
    }
  }
  ASSERT_TRUE(Eventually([&] { return websocket->Events().size() == 1; }));
  EXPECT_EQ(websocket->Events()[0].sockets, std::vector<std::string>{"s1"});
}

}  // namespace
}  // namespace kova::component
