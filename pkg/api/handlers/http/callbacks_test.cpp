/*
 * Drives the callback routes through a real router, with in-memory fakes behind the handler, and
 * checks status, body, service calls, browser pushes and audit entries. The fixture's hooks write
 * each call as a line of text into calls or audits, so one comparison covers arguments and order
 * together. Tests steer failures through fixture members such as storageDown and deleteResult,
 * which the hooks read at call time. Requests normally go straight to the callback router without
 * any key check; the last test builds the secure router with its gates around the same handler.
 */
#include "pkg/api/handlers/http/callbacks.h"

#include <gtest/gtest.h>

#include "pkg/api/middleware/gates.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/router.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::http {
namespace {

using kova::models::Device;
using kova::models::User;
using web::RecordingWriter;
using web::Request;

// Stands in for the callbacks component: it records what it was given, then answers with the one
// shared result. That result stays set until a test assigns another, so it affects every later
// call to any of the three methods.
class FakeCallbacks final : public component::CallbacksComponent {
 public:
  errors::Result<std::string> AddUser(const Ctx&, const std::string& deviceID, User user) override {
    added.push_back(user);
    // A set error wins over the made-up id, but the user has already been recorded, so added also
    // grows on failed calls.
    if (result) return result;
    return deviceID + "/" + (user.ID.empty() ? std::string("new") : user.ID);
  }
  errors::error ModifyUser(const Ctx&, const std::string&, const models::OnUserModifiedRequest& r) override {
    modified.push_back(r.User.GUID);
    return result;
  }
  errors::error SendBiometrics(const Ctx&, const std::string& deviceID, const std::string& userID,
                               const std::string& socketID, const models::OnCaptureResult& r) override {
    // The parts are joined with bars so that an empty terminal id or user id still shows in the
    // recorded line.
    captures.push_back(deviceID + "|" + userID + "|" + socketID + "|" + models::String(r.Result));
    return result;
  }
  errors::error result;
  std::vector<User> added;
  std::vector<std::string> modified;
  std::vector<std::string> captures;
};

// Holds one activated terminal, dev1, and the recording hooks. Each test gets a fresh fixture, so
// recorded calls never carry over from one test to another.
class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Device d;
    d.ID = "dev1";
    d.IP = "10.0.0.5:8080";
    d.DeviceName = "Front door";
    d.Status = "Activated";
    d.APIKey = "k3y";
    devices["dev1"] = d;
    services.device = [this](const Ctx&, const std::string& id) -> errors::Result<std::optional<Device>> {
      // A storage error and an unknown id are kept apart here: the first is an error and leads to
      // 500, the second an empty optional and leads to 404.
      if (storageDown) return errors::error(errors::New("storage down"));
      auto it = devices.find(id);
      return it == devices.end() ? std::optional<Device>() : std::optional<Device>(it->second);
    };
    services.setDeviceField = [this](const Ctx&, const std::string& id, const std::string& field,
                                     const std::string& value) -> errors::error {
      // Only the call is recorded; the terminal in the map keeps its old values, so a later
      // request reads the original record again.
      calls.push_back("set " + id + " " + field + "=" + value);
      return nullptr;
    };
    services.deactivate = [this](const Ctx&, const std::string& id, const Device& d) -> errors::error {
      // The status is part of the line because it decides whether the terminal would be asked to
      // deactivate itself.
      calls.push_back("deactivate " + id + " status=" + d.Status);
      return nullptr;
    };
    services.usersByUserIDs = [this](const Ctx&,
                                     const std::vector<std::string>& ids) -> errors::Result<kova::models::Users> {
      std::string all;
      // Brackets make blanks and empty ids visible: " 8" is recorded as "[ 8]" and an empty id
      // would be "[]".
      for (const auto& id : ids) all += "[" + id + "]";
      calls.push_back("find " + all);
      kova::models::Users out;
      for (const auto& id : ids) {
        // The map is keyed by the user id the terminal sends, not by the record id. Unknown ids
        // are left out, so the result can be shorter than the request.
        if (stored.count(id)) out.push_back(stored[id]);
      }
      return out;
    };
    services.deleteUsers = [this](const Ctx&, const kova::models::Users& users,
                                  const std::string& exclude) -> errors::error {
      std::string all;
      for (const auto& u : users) all += u.ID + ",";
      calls.push_back("delete " + all + " except " + exclude);
      return deleteResult;
    };
    services.storeTransaction = [this](const Ctx&, const integrations::models::GetTransactionLogs& e) -> errors::error {
      auto json = shared::record::ToJson(e);
      calls.push_back("transaction " + (json ? *json : std::string("?")));
      return transactionResult;
    };
    services.healthReport = [this](const Ctx&, const std::string& id) -> errors::error {
      calls.push_back("health " + id);
      return nullptr;
    };
    services.auditDevice = [this](const Ctx&, std::string_view action, bool ok, const Device* resource,
                                  const Device* old, const Device* now) -> errors::error {
      // Null records are written as a dash, so "failed - - -" means that no terminal was available
      // for the entry.
      audits.push_back(std::string(action) + " " + (ok ? "success" : "failed") + " " + (resource ? resource->ID : "-") +
                       " " + (old ? old->DeviceName : "-") + " " + (now ? now->DeviceName + "@" + now->IP : "-"));
      return nullptr;
    };
    services.auditUser = [this](const Ctx&, std::string_view action, const User& u) -> errors::error {
      audits.push_back(std::string(action) + " " + u.ID);
      return nullptr;
    };
    // The handler receives a copy of services. Replacing a hook after this point would not reach
    // it, whereas changing members the hooks read through this does.
    handler = std::make_shared<CallbackHandler>(services, websocket, callbacks, log);
    RegisterCallbackHandlersSecure(handler)(root, router);
  }

  // Sends one request through the callback router and returns what was written. No API key is set,
  // because this router is used without the gates.
  RecordingWriter Call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r(method, target);
    r.SetBody(body);
    RecordingWriter w;
    router.ServeHTTP(w, r);
    return w;
  }

  std::map<std::string, Device> devices;
  std::map<std::string, User> stored;
  bool storageDown = false;
  errors::error deleteResult;
  errors::error transactionResult;
  std::vector<std::string> calls;
  std::vector<std::string> audits;
  CallbackServices services;
  std::shared_ptr<component::testing::PushRecorder> websocket = std::make_shared<component::testing::PushRecorder>();
  std::shared_ptr<FakeCallbacks> callbacks = std::make_shared<FakeCallbacks>();
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  std::shared_ptr<CallbackHandler> handler;
  server::Router root;
  server::Router router;
};

TEST_F(CallbacksTest, BadBodiesAre400AndUnknownTerminals404) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  // The bodies cover broken JSON as well as valid JSON of the wrong shape, such as 7 where an
  // object is expected. The capture row with x=2 has a proper body, so its 400 comes from the
  // unknown query parameter. The 404 rows carry valid bodies, which leaves the terminal as the
  // only cause, and the last row uses a method the health route does not accept.
  const std::vector<Case> cases = {
      {"POST", "/api/callbacks/onTransactionLog/dev1", "[1", 400},
      {"POST", "/api/callbacks/dev1/user-added", "{", 400},
      {"POST", "/api/callbacks/dev1/user-modified", "", 400},
      {"POST", "/api/callbacks/dev1/user-deleted", R"({"a":1})", 400},
      {"POST", "/api/callbacks/dev1/ip-changed", "7", 400},
      {"POST", "/api/callbacks/dev1/device-name-changed", "nope", 400},
      {"POST", "/api/callbacks/dev1/device-deactivated", "[]", 400},
      {"POST", "/api/callbacks/capture-biometrics", "{", 400},
      {"POST", "/api/callbacks/capture-biometrics?userID=1&socketID=s&x=2", "{}", 400},
      {"POST", "/api/callbacks/onTransactionLog/nobody", "{}", 404},
      {"POST", "/api/callbacks/nobody/user-deleted", R"(["1"])", 404},
      {"POST", "/api/callbacks/nobody/ip-changed", R"({"ip":"1.2.3.4","port":"1"})", 404},
      {"POST", "/api/callbacks/nobody/device-name-changed", R"({"deviceName":"x"})", 404},
      {"POST", "/api/callbacks/nobody/device-deactivated", "{}", 404},
      {"POST", "/api/callbacks/dev1/health", "", 405},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.path, c.body);
    EXPECT_EQ(w.Status(), c.status) << c.path << " " << c.body << ": " << w.body;
  }
  // Every rejected request must stop before it changes, deletes or pushes anything.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(websocket->Events().empty());
  EXPECT_EQ(Call("POST", "/api/callbacks/nobody/ip-changed", "{}").body, R"({"message":"No such device"})");
}

TEST_F(CallbacksTest, ATransactionTheStoreCannotHoldIsTheTerminalsMistake) {
  struct Case {
    errors::cause::Code code;
    int status;
  } cases[] = {
      {errors::cause::ValidationError, 400}, {errors::cause::SizeLimit, 413}, {errors::cause::InternalError, 500}};
  // The same body yields 400, 413 and 500, so the status follows the cause the store returned. It
  // also shows that a numeric transactionID gets past parsing.
  for (const auto& c : cases) {
    transactionResult = errors::Cause(c.code);
    EXPECT_EQ(Call("POST", "/api/callbacks/onTransactionLog/dev1", R"({"transactionID":1})").Status(), c.status)
        << static_cast<int>(c.code);
  }
}

TEST_F(CallbacksTest, StorageFailuresAre500) {
  storageDown = true;
  EXPECT_EQ(Call("POST", "/api/callbacks/dev1/ip-changed", "{}").Status(), 500);
  EXPECT_EQ(Call("POST", "/api/callbacks/onTransactionLog/dev1", "{}").Status(), 500);
  // Two requests failed but only one entry exists: the address change audits its failed lookup,
  // while the transaction route writes no audit entry.
  EXPECT_EQ(audits, std::vector<std::string>{"modify_device failed - - -"});
}

TEST_F(CallbacksTest, AddressAndNameChangesAreStoredPushedAndAudited) {
  auto w = Call("POST", "/api/callbacks/dev1/ip-changed", R"({"ip":"10.0.0.9","port":"8443","serialNumber":"x"})");
  ASSERT_EQ(w.Status(), 200) << w.body;
  EXPECT_EQ(w.body, "");
  w = Call("POST", "/api/callbacks/dev1/device-name-changed", R"({"deviceName":"Back door"})");
  ASSERT_EQ(w.Status(), 200) << w.body;
  EXPECT_EQ(calls, (std::vector<std::string>{"set dev1 ip=10.0.0.9:8443", "set dev1 deviceName=Back door"}));
  auto events = websocket->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "configIPChanged");
  EXPECT_NE(events[0].payload.find(R"("ip":"10.0.0.9:8443")"), std::string::npos) << events[0].payload;
  // The pushed record goes to browsers, so it must not contain the terminal's API key, which the
  // fixture sets to k3y.
  EXPECT_EQ(events[0].payload.find("k3y"), std::string::npos) << events[0].payload;
  EXPECT_EQ(events[1].event, "configDeviceNameChanged");
  // The browsers get the record as it was before the change of name.
  EXPECT_NE(events[1].payload.find(R"("deviceName":"Front door")"), std::string::npos) << events[1].payload;
  EXPECT_EQ(audits, (std::vector<std::string>{"modify_device success dev1 Front door Front door@10.0.0.9:8443",
                                              "modify_device success dev1 Front door Back door@10.0.0.5:8080"}));

  websocket->fail = true;
  EXPECT_EQ(Call("POST", "/api/callbacks/dev1/ip-changed", R"({"ip":"10.0.0.7","port":"1"})").Status(), 500);
  EXPECT_EQ(calls.back(), "set dev1 ip=10.0.0.7:1");
  EXPECT_EQ(audits.back(), "modify_device failed dev1 Front door Front door@10.0.0.7:1");
}

TEST_F(CallbacksTest, DeactivationDeletesWithoutAskingTheTerminal) {
  auto w = Call("POST", "/api/callbacks/dev1/device-deactivated", R"({"serialNumber":"S"})");
  ASSERT_EQ(w.Status(), 200) << w.body;
  // The stored terminal is Activated, yet the hook receives an empty status: the handler clears it
  // so that the terminal, which has just deactivated itself, is not asked again.
  EXPECT_EQ(calls, std::vector<std::string>{"deactivate dev1 status="});
  ASSERT_EQ(websocket->Events().size(), 1u);
  EXPECT_EQ(websocket->Events()[0].event, "configDeviceDeactivated");
  EXPECT_EQ(websocket->Events()[0].payload, R"("dev1")");
  Call("POST", "/api/callbacks/gone/device-deactivated", "{}");
  // The unknown terminal leaves a failed entry with no resource, and the successful one names dev1
  // but has neither an old nor a new record.
  EXPECT_EQ(audits, (std::vector<std::string>{"deactivate_device success dev1 - -", "deactivate_device failed - - -"}));
}

TEST_F(CallbacksTest, DeletedUsersAreFoundByTheirIDsAsSent) {
  User a;
  a.ID = "ua";
  a.UserID = "7";
  User b;
  b.ID = "ub";
  b.UserID = " 8";
  stored = {{"7", a}, {" 8", b}};
  // Only the first element is read; spaces stay; empty parts name no user.
  auto w = Call("POST", "/api/callbacks/dev1/user-deleted", R"(["7, 8,,9", "10"])");
  ASSERT_EQ(w.Status(), 200) << w.body;
  // Splitting "7, 8,,9" at the commas gives "7", " 8", "" and "9". The empty part is dropped
  // before the lookup, 9 is not stored, and so only ua and ub are deleted, with dev1 excluded as
  // the sender.
  EXPECT_EQ(calls, (std::vector<std::string>{"find [7][ 8][9]", "delete ua,ub, except dev1"}));
  ASSERT_EQ(websocket->Events().size(), 1u);
  EXPECT_EQ(websocket->Events()[0].event, "userDeleted");
  // Browsers get the four parts as split, including the empty one and the id that matched no user.
  EXPECT_EQ(websocket->Events()[0].payload, R"(["7"," 8","","9"])");
  EXPECT_EQ(audits, (std::vector<std::string>{"delete_user ua", "delete_user ub"}));

  calls.clear();
  // None of these bodies names a user once empty parts are dropped, so the answer is 200 without
  // even a lookup.
  for (const char* body : {"[]", R"([""])", R"([",,"])"}) {
    EXPECT_EQ(Call("POST", "/api/callbacks/dev1/user-deleted", body).Status(), 200) << body;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(Call("POST", "/api/callbacks/dev1/user-deleted", R"(["99"])").Status(), 200);
  // An id that matches nobody is looked up, but the delete hook is not called with an empty list.
  EXPECT_EQ(calls, std::vector<std::string>{"find [99]"});

  deleteResult = errors::Cause(errors::cause::DeleteAdministrator);
  EXPECT_EQ(Call("POST", "/api/callbacks/dev1/user-deleted", R"(["7"])").Status(), 500);
  // A refused deletion is neither pushed nor audited: the counts are still the one event and two
  // entries from the first request.
  EXPECT_EQ(websocket->Events().size(), 1u);
  EXPECT_EQ(audits.size(), 2u);
}

TEST_F(CallbacksTest, UserCallbacksGoToTheCallbacksComponent) {
  auto w = Call("POST", "/api/callbacks/dev1/user-added",
                R"({"guid":"g1","userID":"A 1","active":true,"firstName":"Ann","enrollTimestamp":1700000000})");
  ASSERT_EQ(w.Status(), 200) << w.body;
  // The terminal's guid becomes the record id, and the fake answers with terminal and record id
  // joined, which shows that the component's returned id reaches the response.
  EXPECT_EQ(w.body, R"({"id":"dev1/g1"})");
  ASSERT_EQ(callbacks->added.size(), 1u);
  EXPECT_EQ(callbacks->added[0].ID, "g1");
  EXPECT_EQ(callbacks->added[0].UserID, "A 1");
  EXPECT_EQ(callbacks->added[0].FirstName, "Ann");
  EXPECT_TRUE(callbacks->added[0].Active);

  ASSERT_EQ(Call("POST", "/api/callbacks/dev1/user-modified", R"({"guid":"g1"})").Status(), 200);
  EXPECT_EQ(callbacks->modified, std::vector<std::string>{"g1"});

  // Known causes are mapped to 404 for a missing user or terminal, while the plain error further
  // down has no such cause and becomes 500.
  callbacks->result = errors::Cause(errors::cause::UserNotFound);
  auto missing = Call("POST", "/api/callbacks/dev1/user-modified", R"({"guid":"g2"})");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.body, R"({"message":"No such user"})");
  callbacks->result = errors::Cause(errors::cause::DeviceNotFound);
  EXPECT_EQ(Call("POST", "/api/callbacks/dev9/user-added", "{}").Status(), 404);
  callbacks->result = errors::New("storage down");
  EXPECT_EQ(Call("POST", "/api/callbacks/dev1/user-added", "{}").Status(), 500);
}

TEST_F(CallbacksTest, TransactionsHealthAndCaptureResults) {
  auto w = Call("POST", "/api/callbacks/onTransactionLog/dev1",
                R"({"guid":"u1","transactionID":"t9","timestamp":"2024-01-02T03:04:05Z"})");
  ASSERT_EQ(w.Status(), 200) << w.body;
  ASSERT_EQ(calls.size(), 1u);
  // The terminal comes from the path, not from the body. The body's guid is stored as the user's,
  // and transactionID is written as transactionId.
  EXPECT_NE(calls[0].find(R"("deviceGuid":"dev1")"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find(R"("transactionId":"t9")"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find(R"("userGuid":"u1")"), std::string::npos) << calls[0];

  w = Call("GET", "/api/callbacks/dev1/health");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, R"({"health":"ok"})");
  EXPECT_EQ(calls.back(), "health dev1");

  w = Call("POST", "/api/callbacks/capture-biometrics?userID=u%201&socketID=s1", R"({"result":11071009})");
  EXPECT_EQ(w.Status(), 200) << w.body;
  EXPECT_EQ(w.body, "");
  // The part before the first bar is empty because no gate ran to identify the sender by its key.
  // The user id arrives percent-decoded, "u%201" as "u 1".
  EXPECT_EQ(callbacks->captures, std::vector<std::string>{"|u 1|s1|11071009"});
  callbacks->result = errors::Cause(errors::cause::UserNotFound);
  // A missing user gives 500 on this route, unlike user-modified, where the same cause gives 404.
  EXPECT_EQ(Call("POST", "/api/callbacks/capture-biometrics", R"({"result":11071009})").Status(), 500);
  callbacks->result = errors::Cause(errors::cause::OperationNotAllowed);
  EXPECT_EQ(Call("POST", "/api/callbacks/capture-biometrics", R"({"result":0})").Status(), 403);
}

TEST_F(CallbacksTest, EveryRouteIsBehindTheKeyGate) {
  Device other;
  other.ID = "dev2";
  other.APIKey = "other-key";
  devices["dev2"] = other;
  server::SecureRoutes routes;
  routes.tables = {RegisterCallbackHandlersSecure(handler)};
  // This gate resolves the key to a terminal by searching the fixture's map, so both dev1 and dev2
  // count as known senders.
  routes.gates = {middleware::BlockWithoutAPIKey(
      [this](const Ctx&, const std::string& key) -> errors::Result<std::optional<Device>> {
        for (const auto& [id, d] : devices) {
          if (d.APIKey == key) return std::optional<Device>(d);
        }
        return std::optional<Device>();
      })};
  // The key gate alone would let any known terminal through; this second check compares the key's
  // terminal with the one named in the path.
  routes.matched = {middleware::BlockForeignDevice()};
  auto secure = server::CreateSecureRouter(routes);
  auto call = [&](const std::string& method, const std::string& target, const std::string& key) {
    Request r(method, target);
    if (!key.empty()) r.headers.Set("x-api-key", key);
    r.SetBody("{}");
    RecordingWriter w;
    secure->ServeHTTP(w, r);
    return w;
  };
  // These are the routes with a terminal id in the path. The capture route has none, so it is
  // checked separately below.
  const std::vector<std::pair<std::string, std::string>> named = {
      {"POST", "/api/callbacks/onTransactionLog/dev1"},
      {"POST", "/api/callbacks/dev1/user-added"},
      {"POST", "/api/callbacks/dev1/user-modified"},
      {"POST", "/api/callbacks/dev1/user-deleted"},
      {"POST", "/api/callbacks/dev1/ip-changed"},
      {"POST", "/api/callbacks/dev1/device-name-changed"},
      {"GET", "/api/callbacks/dev1/health"},
      {"POST", "/api/callbacks/dev1/device-deactivated"},
  };
  for (const auto& [method, path] : named) {
    // No key gives 401, an unknown key 403, and dev2's valid key also 403 because every path here
    // names dev1.
    for (const auto& [key, status] :
         std::vector<std::pair<std::string, int>>{{"", 401}, {"stolen", 403}, {"other-key", 403}}) {
      auto w = call(method, path, key);
      EXPECT_EQ(w.Status(), status) << method << " " << path << " key " << key;
      EXPECT_EQ(w.body, "") << path;
    }
  }
  // Refused requests must not reach the handler, so no hook has run and no user was passed on.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(audits.empty());
  EXPECT_TRUE(callbacks->added.empty());
  // The terminal's own key passes; the capture result names no terminal in its path and goes to
  // the callbacks service with the key's terminal.
  EXPECT_EQ(call("GET", "/api/callbacks/dev1/health", "k3y").Status(), 200);
  EXPECT_EQ(call("POST", "/api/callbacks/capture-biometrics", "").Status(), 401);
  EXPECT_EQ(call("POST", "/api/callbacks/capture-biometrics", "stolen").Status(), 403);
  EXPECT_EQ(call("POST", "/api/callbacks/capture-biometrics", "other-key").Status(), 200);
  // The same route recorded an empty terminal id without the gates; here the prefix is dev2, taken
  // from the key.
  EXPECT_EQ(callbacks->captures.back().substr(0, 5), "dev2|") << "the sender is the key's terminal";
  EXPECT_EQ(call("POST", "/api/callbacks/dev1/health", "k3y").Status(), 405);
}

}  // namespace
}  // namespace kova::api::handlers::http
