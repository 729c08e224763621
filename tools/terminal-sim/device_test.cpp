/*
 * Drives the simulated terminal in process: requests go straight to Handle, control calls go to
 * the device's own methods, and results are read from the answers, the Outbound calls or the State
 * JSON. Each device test builds its own terminal, either an unpaired one or a Paired one that also
 * holds its API key, so nothing carries over between tests. Within a test the steps do build on
 * each other, since the terminal keeps users, configuration, subscriptions and fault rules between
 * calls. The last tests check the time, glob, query and multipart parsers without a device.
 */
#include "tools/terminal-sim/device.h"

#include <gtest/gtest.h>

#include "tools/terminal-sim/impl.h"
#include "tools/terminal-sim/testutil.h"

namespace kova::tools::terminalsim {
namespace {

using namespace testing;
// Compared as plain text with TrustedCA() and with an outbound call's trustedCA, so it must come
// back byte for byte, final line break included.
const std::string kCA = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// The default serial number must equal the one the tests pass to Init when they play the server.
// Port 8443 is expected back as the text "8443" by the activation, ip-changed and check-in tests.
DevicePtr NewDevice(std::string serial = "SIM000001") {
  Identity id;
  id.serialNumber = std::move(serial);
  id.port = 8443;
  return Device::New(id, kSecret).value();
}

// Gives a snapshot: a result kept in a variable doesn't follow later calls, so tests ask again
// after each change they want to see.
json::object State(const Device& d) { return json::parse(d.State()).as_object(); }

// A paired terminal and its key.
struct Paired {
  // Must stay declared before key: members are initialised in declaration order, and key's
  // initialiser pairs this device.
  DevicePtr device = NewDevice();
  std::string key = Pair(*device, kCA);

  // Sends the key obtained at construction even after the terminal has dropped it, so a call after
  // deactivation is answered 403 (key not accepted) and not 401 (no key).
  Response Send(std::string method, std::string target, std::string body = "") {
    return device->Handle(Call(std::move(method), std::move(target), std::move(body), key));
  }
};

// The test plays the server with a crypto object made from the same secret and serial number as
// the terminal. The two sides can prove themselves to each other only when both values agree.
TEST(Activation, FullPairingLeavesKeyAndCA) {
  auto device = NewDevice();
  auto server = security::crypto::New(kSecret)->Init("SIM000001").value();
  auto auth = device->Handle(Call("POST", "/auth-device", "{\"data\":\"" + server->StringID() + "\"}"));
  ASSERT_EQ(auth.status, 200);
  // The terminal's answer is itself a proof: once decoded, the server side must accept it as
  // authenticated, so a 200 alone isn't enough.
  EXPECT_EQ(server->Status(security::Base64Decode(Data(auth, "data")).value()), security::crypto::kAuthenticated);

  // Pairing runs after the separate /auth-device exchange on the same device, so that exchange
  // must not leave anything behind that blocks activation.
  auto key = Pair(*device, kCA);
  auto state = State(*device);
  EXPECT_TRUE(state.at("activated").as_bool());
  EXPECT_EQ(state.at("apiKey").as_string(), key);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(device->TrustedCA(), kCA);
  EXPECT_EQ(device->Handle(Call("GET", "/v1/heartbeat", "", key)).status, 200);
}

// Control calls return an error value that is true on failure, so EXPECT_TRUE here means refused
// and ASSERT_FALSE means accepted.
TEST(Activation, APairingGivenDirectlyActsAsAnActivation) {
  auto device = NewDevice();
  EXPECT_TRUE(device->Pair("{\"ca\":\"x\"}")) << "a key is needed";
  json::object pairing{{"apiKey", "direct-key"}, {"ca", kCA}, {"deviceID", "d1"}};
  ASSERT_FALSE(device->Pair(json::serialize(pairing)));
  EXPECT_EQ(device->TrustedCA(), kCA);
  EXPECT_EQ(device->Handle(Call("GET", "/v1/config", "", "direct-key")).status, 200);
  EXPECT_EQ(device->Handle(Call("GET", "/v1/config", "", "other")).status, 403);
}

// Walks the three activation calls by hand to read the last answer, which must carry the port
// given in the Identity, as text.
TEST(Activation, AnswersPortOfTheAPI) {
  auto device = NewDevice();
  auto server = security::crypto::New(kSecret)->Init("SIM000001").value();
  auto one = device->Handle(Call("POST", "/activate-phase-one", "{\"data\":\"" + server->StringID() + "\"}"));
  // The exchange is chained: data2 from phase one feeds the encryption, the resulting hmac is the
  // proof for phase two, and the final call is built from the same keys. Mixing keys from two runs
  // would break it.
  auto keys = server->Encrypt(security::ToBytes(kCA), Data(one, "data2"), "p").value();
  // This answer isn't checked here; a refusal would show up as a status other than 200 on the
  // activation call below.
  device->Handle(Call("POST", "/activate-phase-two", "{\"data\":\"" + security::Base64Encode(keys.hmac) + "\"}"));
  auto done = device->Handle(ActivateCall(keys));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Data(done, "port"), "8443");
}

TEST(Activation, RefusesCallsOutOfOrderOrWithWrongProofs) {
  auto device = NewDevice();
  auto server = security::crypto::New(kSecret)->Init("SIM000001").value();
  // Same serial number but another secret, so only the proof is wrong and the 401 below can't come
  // from a serial mismatch.
  auto other = security::crypto::New(std::string(64, '0'))->Init("SIM000001").value();
  // No phase one has run, so there is no data2 to encrypt against and the server's own id takes
  // its place. That is enough, because the call has to be refused for its order.
  auto keys = server->Encrypt(security::ToBytes(kCA), security::Base64Encode(server->BytesID()), "p").value();

  EXPECT_EQ(device->Handle(ActivateCall(keys)).status, 409) << "no phase two yet";
  // The data is well-formed Base64, so the expected 409 is about order; malformed data gives 400,
  // as the cases below show.
  EXPECT_EQ(device->Handle(Call("POST", "/activate-phase-two", "{\"data\":\"AAAA\"}")).status, 409) << "no phase one";
  auto one = device->Handle(Call("POST", "/activate-phase-one", "{\"data\":\"" + server->StringID() + "\"}"));
  auto wrong = other->Encrypt(security::ToBytes(kCA), Data(one, "data2"), "p").value();
  EXPECT_EQ(
      device->Handle(Call("POST", "/activate-phase-two", "{\"data\":\"" + security::Base64Encode(wrong.hmac) + "\"}"))
          .status,
      401);
  // A failed phase two must not count as done: activation is still refused as out of order, with
  // the same 409 as before any phase.
  EXPECT_EQ(device->Handle(ActivateCall(wrong)).status, 409);
  EXPECT_FALSE(State(*device).at("activated").as_bool());

  // Malformed input in four forms: no body, no data field, text that isn't Base64, and JSON that
  // isn't an object.
  struct Case {
    const char* path;
    const char* body;
  } bad[] = {{"/auth-device", ""},
             {"/auth-device", "{}"},
             {"/auth-device", "{\"data\":\"@@\"}"},
             {"/activate-phase-one", "[1]"}};
  for (const auto& c : bad) EXPECT_EQ(device->Handle(Call("POST", c.path, c.body)).status, 400) << c.path << c.body;
  EXPECT_EQ(device->Handle(Call("GET", "/auth-device")).status, 405);
}

// The statuses tell the cases apart: 401 when no key is sent, 403 when a key doesn't match or the
// terminal has none, and 404 only once the key has been accepted.
TEST(APIKey, GatesEveryV1Call) {
  Paired t;
  auto fresh = NewDevice("SIM000002");
  std::string wrong = t.key;
  // Changes just the last character and keeps the length, so a comparison that stops early would
  // be caught. The result differs from the real key whatever that character was; the "shorter key"
  // case covers length.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    Device* device;
    std::string target;
    std::string key;
    int status;
  } cases[] = {
      {"no key", t.device.get(), "/v1/config", "", 401},
      {"wrong key", t.device.get(), "/v1/config", wrong, 403},
      {"shorter key", t.device.get(), "/v1/config", t.key.substr(1), 403},
      {"right key", t.device.get(), "/v1/config", t.key, 200},
      {"unknown path with key", t.device.get(), "/v1/nothing", t.key, 404},
      {"not activated", fresh.get(), "/v1/config", t.key, 403},
      {"plain heartbeat", fresh.get(), "/heartbeat", "", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(c.device->Handle(Call("GET", c.target, "", c.key)).status, c.status) << c.name;
  // Comes after the table because it drops the key that the "right key" and "unknown path" cases
  // need.
  EXPECT_EQ(t.Send("POST", "/v1/device/deactivate").status, 200);
  EXPECT_EQ(t.Send("GET", "/v1/config").status, 403) << "deactivation forgets the key";
}

TEST(Users, CreateUpdateListAndDelete) {
  Paired t;
  // Format and facility code are fixed, so two cards with the same id count as the same card.
  auto card = [](int id) {
    return "{\"formatID\":\"W26\",\"cardID\":" + std::to_string(id) + ",\"facilityCode\":null}";
  };
  // The space in "A 1" is deliberate: the delete below has to reach this user through a query
  // where it is written as "+".
  EXPECT_EQ(
      Data(t.Send("POST", "/v1/users", "{\"userID\":\"A 1\",\"disableCallback\":true,\"cards\":[" + card(7) + "]}"),
           "message"),
      "");
  t.Send("POST", "/v1/users", "{\"userID\":\"B\",\"firstName\":\"Bo\"}");
  // Card 7 already belongs to "A 1", so giving it to B is refused through the result code in the
  // body.
  auto taken = t.Send("PUT", "/v1/users", "{\"userID\":\"B\",\"cards\":[" + card(7) + "]}");
  EXPECT_EQ(Body(taken).at("result").as_int64(), 11091005);
  // Sends card 7 again for the user who already holds it; the clash check must leave out the user
  // being updated.
  t.Send("PUT", "/v1/users", "{\"userID\":\"A 1\",\"firstName\":\"Al\",\"cards\":[" + card(7) + "]}");

  auto all = Body(t.Send("GET", "/v1/users")).as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("firstName").as_string(), "Al") << "update replaces the user in place";
  EXPECT_FALSE(all[0].as_object().contains("disableCallback"));
  // Also shows that the refused update left B alone: it carried no firstName, and "Bo" is still
  // there.
  EXPECT_EQ(Body(t.Send("GET", "/v1/users?userIDs=B")).at(0).at("firstName").as_string(), "Bo");

  // The list is split at the comma and "+" is read as a space, giving "A 1" and "nobody". The
  // unknown id doesn't fail the call, and the known one is still deleted.
  EXPECT_EQ(t.Send("DELETE", "/v1/users?userIDs=A+1,nobody&noCallback=true").status, 200);
  auto left = Body(t.Send("GET", "/v1/users")).as_array();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("userID").as_string(), "B");
  EXPECT_EQ(t.Send("POST", "/v1/users", "{\"firstName\":\"nobody\"}").status, 400);
  // Without userIDs the delete is refused, so leaving out the parameter can't empty the user list.
  EXPECT_EQ(t.Send("DELETE", "/v1/users").status, 400);
}

TEST(Config, SectionsAndWholeConfigChangeOnlyValidKeys) {
  Paired t;
  EXPECT_EQ(t.Send("PUT", "/v1/config/volume", "{\"soundVolume\":7}").status, 200);
  EXPECT_EQ(Body(t.Send("GET", "/v1/config/volume")).at("soundVolume").as_int64(), 7);
  // The valid dhcp comes before the ipAddress of the wrong type. The whole body has to be checked
  // before anything is written, or dhcp would already be false when the error is found.
  EXPECT_EQ(t.Send("PUT", "/v1/config/network", "{\"dhcp\":false,\"ipAddress\":5}").status, 400);
  EXPECT_TRUE(Body(t.Send("GET", "/v1/config/network")).at("dhcp").as_bool()) << "a refused body changes nothing";

  // In the whole-config call a null means "leave as is". The wiegand section further down treats
  // null differently, so the two paths can't share one rule.
  auto partial = "{\"language\":\"de\",\"ntp\":null,\"dateformat\":null,\"deviceWiegandSetting\":null}";
  EXPECT_EQ(t.Send("PUT", "/v1/config", partial).status, 200);
  auto config = Body(t.Send("GET", "/v1/config"));
  EXPECT_EQ(config.at("language").as_string(), "de");
  EXPECT_EQ(config.at("ntp").as_string(), "pool.ntp.org") << "null keeps the value";
  EXPECT_EQ(config.at("soundVolume").as_int64(), 7);

  // Written through its section and read back inside the whole configuration, under
  // deviceWiegandSetting: both are views of the same stored values.
  t.Send("PUT", "/v1/config/wiegand",
         "{\"enableWiegandIn\":true,\"wiegandInFormatIDs\":[\"f1\"],\"wiegandInIgnoreFacilityCode\":false,"
         "\"enableWiegandOut\":true,\"wiegandOutPulseWidthInterval\":\"40us/2000us\"}");
  EXPECT_EQ(Body(t.Send("GET", "/v1/config")).at("deviceWiegandSetting").at("wiegandInFormatIDs").at(0), "f1");
  t.Send("PUT", "/v1/config/wiegand", "{\"enableWiegandIn\":true,\"wiegandInFormatIDs\":null}");
  EXPECT_TRUE(Body(t.Send("GET", "/v1/config/wiegand")).at("wiegandInFormatIDs").as_array().empty())
      << "the own setting is written whole: null is no formats";
  // The name set as configuration is the one that system info reports, so the two must not be
  // stored apart.
  t.Send("PUT", "/v1/config/device-name", "{\"deviceName\":\"Door 3\"}");
  EXPECT_EQ(Body(t.Send("GET", "/v1/system/info")).at("deviceName").as_string(), "Door 3");
  EXPECT_EQ(t.Send("POST", "/v1/config/volume", "{}").status, 405);
}

TEST(Config, TestsArrangeItWithoutTheAPI) {
  Paired t;
  // SetConfig takes one flat object whose keys belong to different sections: the address is then
  // read under network and dateformat under date-time. No API key is involved.
  ASSERT_EQ(t.device->SetConfig(R"({"dhcp":false,"ipAddress":"10.0.0.7","dateformat":24})"), nullptr);
  auto network = Body(t.Send("GET", "/v1/config/network"));
  EXPECT_FALSE(network.at("dhcp").as_bool());
  EXPECT_EQ(network.at("ipAddress").as_string(), "10.0.0.7");
  EXPECT_EQ(Body(t.Send("GET", "/v1/config/date-time")).at("dateformat").as_int64(), 24);

  // The first two put a valid soundVolume of 3 ahead of the bad key, so a version that writes
  // while it checks would leave 3 and not the 50 expected below.
  for (const char* bad : {R"({"soundVolume":3,"nosuchkey":1})", R"({"soundVolume":3,"dhcp":"yes"})", "[1]", "{"}) {
    EXPECT_NE(t.device->SetConfig(bad), nullptr) << bad;
  }
  EXPECT_EQ(Body(t.Send("GET", "/v1/config/volume")).at("soundVolume").as_int64(), 50)
      << "a refused body changes nothing";
}

TEST(Subscriptions, SubscribeUnsubscribeAndHealthAddress) {
  Paired t;
  auto user =
      Data(t.Send("POST", "/v1/users/subscribe", "{\"url\":\"https://s:5001/api/callbacks/d1\"}"), "subscriberID");
  auto tx = Data(t.Send("POST", "/v1/transactions/subscribe", "{\"url\":\"https://s/tx\"}"), "subscriberID");
  EXPECT_NE(user, tx);
  // A subscription without a url is refused and adds no entry, which the count of two below relies
  // on.
  EXPECT_EQ(t.Send("POST", "/v1/config/subscribe", "{}").status, 400);
  t.Send("POST", "/v1/heartbeat/url", "{\"url\":\"https://s/health\"}");
  // Sends the users id to the transactions endpoint. An id is removed only through its own kind,
  // so both entries stay until the users endpoint gets it.
  t.Send("POST", "/v1/transactions/unsubscribe", "{\"subscriberID\":\"" + user + "\"}");
  EXPECT_EQ(State(*t.device).at("subscriptions").as_object().size(), 2u) << "another kind's id is left alone";
  t.Send("POST", "/v1/users/unsubscribe", "{\"subscriberID\":\"" + user + "\"}");
  auto state = State(*t.device);
  // Only the transaction subscription is left; the health address is kept apart and isn't counted
  // as one.
  EXPECT_EQ(state.at("subscriptions").as_object().size(), 1u);
  EXPECT_EQ(state.at("healthURL").as_string(), "https://s/health");
}

TEST(Actions, FirmwareRebootLocateCaptureAndTransactions) {
  Paired t;
  // The line break just before a delimiter belongs to the delimiter. The image part
  // "IMAGE\r\n\r\n--B--" therefore holds "IMAGE" and one line break, 5 + 2 = 7 bytes, the size
  // expected below.
  std::string fw =
      "--B\r\nContent-Disposition: form-data; name=\"checksum\"\r\n\r\nabc\r\n--B\r\n"
      "Content-Disposition: form-data; name=\"updatefile\"; filename=\"fw \\\"v2\\\".bin\"\r\n"
      "Content-type: application/octet-stream\r\n\r\nIMAGE\r\n\r\n--B--\r\n";
  Request upload = Call("POST", "/v1/software", fw, t.key);
  // The name is in lower case because Request keeps header names that way. The boundary given here
  // must match the "--B" lines in the body.
  upload.headers["content-type"] = "multipart/form-data; boundary=B";
  EXPECT_EQ(t.device->Handle(upload).status, 200);
  t.Send("POST", "/v1/reboot", "null");
  t.Send("POST", "/v1/device/locate", "null");
  EXPECT_EQ(Body(t.Send("POST", "/v1/templates", "{\"url\":\"https://s/cap\"}")).at("result").as_int64(), 0);
  // A capture without a url is refused through a nonzero result code in the body, where an
  // accepted one gives 0.
  EXPECT_EQ(Body(t.Send("POST", "/v1/templates", "{}")).at("result").as_int64(), 11061005);

  // Transaction 2 is at 03:00 with offset +03:00, which is 2024-01-02T00:00:00Z, exactly the start
  // asked for below. Getting 2 and 3 back shows that offsets are applied and that the start itself
  // is included.
  ASSERT_EQ(t.device->AddTransactions("[{\"transactionID\":\"1\",\"timestamp\":\"2024-01-01T00:00:00Z\"},"
                                      "{\"transactionID\":\"2\",\"timestamp\":\"2024-01-02T03:00:00+03:00\"},"
                                      "{\"transactionID\":\"3\",\"timestamp\":\"2024-01-03T00:00:00Z\"}]"),
            nullptr);
  auto since = Body(t.Send("GET", "/v1/transactions?startTimestamp=2024-01-02T00:00:00Z")).as_array();
  ASSERT_EQ(since.size(), 2u);
  EXPECT_EQ(since[0].at("transactionID"), "2");
  EXPECT_EQ(t.Send("GET", "/v1/transactions?startTimestamp=2024/01/02").status, 400);
  EXPECT_NE(t.device->AddTransactions("[1]"), nullptr);

  auto state = State(*t.device);
  auto firmware = state.at("firmware").at(0);
  EXPECT_EQ(firmware.at("fileName"), "fw \"v2\".bin") << "escaped quotes stay in the name";
  EXPECT_EQ(firmware.at("size").to_number<int>(), 7) << "the image keeps its own line breaks";
  EXPECT_EQ(firmware.at("checksum"), "abc");
  EXPECT_EQ(state.at("reboots").as_int64(), 1);
  EXPECT_EQ(state.at("locates").as_int64(), 1);
  EXPECT_EQ(state.at("captures").at(0).at("url"), "https://s/cap");
}

// Handle keeps answering although the faults say "hang": the offline mode and the general delay
// are only reported by transport(), for the caller to apply.
TEST(Faults, RulesRefuseMatchingCallsAndAreRecorded) {
  Paired t;
  ASSERT_EQ(t.device->SetFaults("{\"delayMs\":5,\"offline\":\"hang\",\"rules\":["
                                "{\"path\":\"/v1/users*\",\"method\":\"POST\",\"result\":11091005},"
                                "{\"path\":\"/v1/reboot\",\"status\":503},"
                                "{\"path\":\"/v1/config/wiegand\",\"method\":\"GET\",\"body\":\"not json\"}]}"),
            nullptr);
  EXPECT_EQ(t.device->transport().offline, Offline::Hang);
  EXPECT_EQ(t.device->transport().delayMs, 5);
  // The trailing "*" makes the rule cover /v1/users/subscribe too, while its method keeps the
  // later GET /v1/users out of it.
  EXPECT_EQ(Body(t.Send("POST", "/v1/users/subscribe", "{\"url\":\"u\"}")).at("result").as_int64(), 11091005);
  EXPECT_EQ(t.Send("POST", "/v1/reboot").status, 503);
  auto raw = t.Send("GET", "/v1/config/wiegand");
  // A rule with only a body answers with status 200 and that text as it stands, even though it
  // isn't JSON.
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "not json");
  EXPECT_EQ(t.Send("GET", "/v1/users").status, 200);
  // A call refused by a rule must not have its usual effect: the reboot answered with 503 isn't
  // counted.
  EXPECT_EQ(State(*t.device).at("reboots").as_int64(), 0);

  // Covers an unknown offline mode, a negative delay, a rule without a path, a status below the
  // valid range, a body that isn't text, and a setting that isn't an object.
  for (const char* bad :
       {"{\"offline\":\"sometimes\"}", "{\"delayMs\":-1}", "{\"rules\":[{\"status\":500}]}",
        "{\"rules\":[{\"path\":\"/x\",\"status\":99}]}", "{\"rules\":[{\"path\":\"/x\",\"body\":1}]}", "[]"}) {
    EXPECT_NE(t.device->SetFaults(bad), nullptr) << bad;
  }
  EXPECT_EQ(t.device->transport().delayMs, 5) << "a refused setting keeps the faults";

  // Calls answered by a rule and calls answered normally share this log, oldest first, so the last
  // entry is the GET sent just before the refused settings.
  auto requests = json::parse(t.device->Requests()).as_array();
  auto last = requests.back().as_object();
  EXPECT_EQ(last.at("method"), "GET");
  EXPECT_EQ(last.at("target"), "/v1/users");
  EXPECT_EQ(last.at("headers").at("x-api-key").as_string(), t.key);
  t.device->ResetRequests();
  EXPECT_EQ(t.device->Requests(), "[]");
}

// The first rule that matches answers, so the narrow rules must stand before the general /v1/users
// one. "contains" is looked for in the body (u7) and also in the query (userIDs=u8).
TEST(Faults, RulesPickOneChangeHoldCallsAndWearOut) {
  Paired t;
  ASSERT_EQ(
      t.device->SetFaults(R"({"rules":[)"
                          R"({"path":"/v1/users","method":"POST","contains":"\"userID\":\"u7\"","result":11091005},)"
                          R"({"path":"/v1/users","method":"DELETE","contains":"userIDs=u8","status":400},)"
                          R"({"path":"/v1/users","status":503,"times":2},)"
                          R"({"path":"/v1/reboot","delayMs":250}]})"),
      nullptr);
  EXPECT_EQ(Body(t.Send("POST", "/v1/users", R"({"userID":"u7","guid":"g7"})")).at("result").as_int64(), 11091005);
  EXPECT_EQ(t.Send("DELETE", "/v1/users?userIDs=u8&noCallback=true").status, 400);
  // The two calls above were taken by narrower rules and used up nothing here. This POST and the
  // PUT below spend the general rule's two answers, and the next POST for u1 succeeds.
  EXPECT_EQ(t.Send("POST", "/v1/users", R"({"userID":"u1","guid":"g1"})").status, 503);
  EXPECT_EQ(t.Send("PUT", "/v1/users", R"({"userID":"u1","guid":"g1"})").status, 503);
  EXPECT_EQ(Body(t.Send("POST", "/v1/users", R"({"userID":"u1","guid":"g1"})")).at("result").as_int64(), 0)
      << "spent after two answers";
  auto faults = json::parse(t.device->Faults()).at("rules").as_array();
  // Four rules were set and the spent one is gone, so the reboot rule has moved from index 3 to
  // index 2.
  ASSERT_EQ(faults.size(), 3u);
  EXPECT_EQ(faults[2].at("delayMs").as_int64(), 250);
  EXPECT_TRUE(faults[2].at("status").is_null()) << "a hold alone gives no answer of its own";

  // Asking for the hold doesn't send the call, so the reboot count below is 1 and not 2.
  EXPECT_EQ(t.device->Hold(Call("POST", "/v1/reboot", "", t.key)), std::chrono::milliseconds(250));
  EXPECT_EQ(t.device->Hold(Call("POST", "/v1/device/locate", "", t.key)), std::chrono::milliseconds(0));
  EXPECT_EQ(t.Send("POST", "/v1/reboot").status, 200) << "answered as usual after the hold";
  EXPECT_EQ(State(*t.device).at("reboots").as_int64(), 1);

  // Replacing the faults gives those replaced in the same step, so a caller counts the spent ones.
  auto replaced = t.device->ReplaceFaults("{}");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(json::parse(*replaced).at("rules").as_array().size(), 3u);
  EXPECT_TRUE(json::parse(t.device->Faults()).at("rules").as_array().empty());

  // A rule that could never answer (times 0) is refused, and so is a delay of 600001 ms, which is
  // over the limit.
  for (const char* bad : {R"({"rules":[{"path":"/x","contains":5}]})", R"({"rules":[{"path":"/x","times":0}]})",
                          R"({"rules":[{"path":"/x","delayMs":600001}]})"}) {
    EXPECT_NE(t.device->SetFaults(bad), nullptr) << bad;
  }
}

TEST(Callbacks, AddressesAndBodies) {
  Paired t;
  // The users and config addresses are bases to which the callback's name is added, while the
  // transaction address is used exactly as given.
  t.Send("POST", "/v1/users/subscribe", "{\"url\":\"https://s:5001/api/callbacks/d1\"}");
  t.Send("POST", "/v1/config/subscribe", "{\"url\":\"https://s:5001/api/callbacks/d1\"}");
  t.Send("POST", "/v1/transactions/subscribe", "{\"url\":\"https://s:5001/api/callbacks/onTransactionLog/d1\"}");
  t.Send("POST", "/v1/users", "{\"userID\":\"u1\"}");
  t.Send("POST", "/v1/users", "{\"userID\":\"u2\"}");

  // The callback also changes the terminal: u3 joins u1 and u2 here, and deleting u1 and u3 below
  // leaves one user.
  auto added = t.device->Callback("user-added", "{\"user\":{\"userID\":\"u3\",\"guid\":\"g3\"}}", "").value();
  EXPECT_EQ(added.url, "https://s:5001/api/callbacks/d1/user-added");
  EXPECT_EQ(added.apiKey, t.key);
  EXPECT_EQ(added.trustedCA, kCA);
  EXPECT_EQ(json::parse(added.body).at("guid"), "g3");

  // The ids are joined with a comma into one string inside a one-element array, not sent as
  // separate elements.
  auto deleted = t.device->Callback("user-deleted", "{\"userIDs\":[\"u1\",\"u3\"]}", "").value();
  EXPECT_EQ(deleted.body, "[\"u1,u3\"]");
  EXPECT_EQ(State(*t.device).at("users").as_array().size(), 1u);

  // Only the user is given; the terminal fills in the other fields checked below, including serial
  // number, time and result.
  auto tx = t.device->Callback("transaction", "{\"userID\":\"u2\"}", "").value();
  EXPECT_EQ(tx.url, "https://s:5001/api/callbacks/onTransactionLog/d1");
  auto log = json::parse(tx.body).as_object();
  EXPECT_EQ(log.at("deviceSN"), "SIM000001");
  EXPECT_TRUE(ParseRFC3339(log.at("timestamp").as_string()));
  EXPECT_TRUE(log.at("transactionID").is_int64()) << "the terminal's number of the transaction";
  EXPECT_TRUE(log.at("irisScore").is_double());
  EXPECT_EQ(log.at("transactionType"), "Clock in");
  EXPECT_EQ(log.at("transactionResult"), "success");

  // The body is compared as text, so key order matters, and the port is a string and not a number.
  auto ip = t.device->Callback("ip-changed", "{\"ip\":\"10.0.0.9\"}", "").value();
  EXPECT_EQ(ip.body, "{\"ip\":\"10.0.0.9\",\"port\":\"8443\",\"serialNumber\":\"SIM000001\"}");
  auto forged = t.device->Callback("health", "{\"apiKey\":\"\",\"url\":\"https://s/h\"}", "").value();
  EXPECT_EQ(forged.method, "GET");
  EXPECT_EQ(forged.apiKey, "") << "the control body may drop the key to test the server's gate";

  EXPECT_FALSE(t.device->Callback("user-added", "{\"userID\":\"ghost\"}", "").ok());
  EXPECT_FALSE(t.device->Callback("reboot", "{}", "").ok());
  EXPECT_FALSE(t.device->Callback("health", "{}", "").ok()) << "no health address, no server";

  // Has to come last: building this callback also ends the pairing, so the call must take the key
  // before the terminal forgets it.
  auto bye = t.device->Callback("device-deactivated", "", "").value();
  EXPECT_EQ(bye.url, "https://s:5001/api/callbacks/d1/device-deactivated");
  EXPECT_EQ(bye.apiKey, t.key) << "sent with the key it still had";
  EXPECT_FALSE(State(*t.device).at("activated").as_bool());
}

// Uses an unpaired terminal, because a check-in comes before activation and so carries no key.
TEST(Callbacks, CheckInAndTheIDItGives) {
  auto device = NewDevice();
  EXPECT_FALSE(device->Callback("checkin", "", "").ok()) << "no server address";
  // The server address is split: its host becomes kovaServerIP, but the port in the body is the
  // terminal's own 8443, not the server's 5001. The control body overrides single fields.
  auto call = device->Callback("checkin", "{\"softwareVersion\":\"1.1.0\"}", "10.1.2.3:5001").value();
  EXPECT_EQ(call.url, "https://10.1.2.3:5001/checkin");
  EXPECT_EQ(call.apiKey, "");
  auto body = json::parse(call.body);
  EXPECT_EQ(body.at("kovaServerIP"), "10.1.2.3");
  EXPECT_EQ(body.at("port"), "8443");
  EXPECT_EQ(body.at("softwareVersion"), "1.1.0");
  // Pins the exact number of fields, so one added or dropped by accident fails here.
  EXPECT_EQ(body.as_object().size(), 9u);

  // The id has to be taken from this answer before the health callback: with no health address
  // set, the url is built from the server address and this id.
  device->Answered("checkin", 200, "{\"id\":\"dev42\"}");
  auto health = device->Callback("health", "", "10.1.2.3:5001").value();
  EXPECT_EQ(health.url, "https://10.1.2.3:5001/api/callbacks/dev42/health");
}

TEST(Parsers, RFC3339) {
  // 2021-03-04 is 18690 days after 1970-01-01, and 18690 * 86400 = 1614816000. The third case is
  // 03:00 at +03:00, so the same moment, with its fraction dropped. Year 1 checks times before
  // 1970, and text without a zone is refused.
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2021-03-04T00:00:00Z", 1614816000},
      {"2021-03-04T03:00:00.250+03:00", 1614816000},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"2021-03-04 00:00:00Z", std::nullopt},
      {"2021/03/04T00:00:00Z", std::nullopt},
      {"2021-03-04T00:00:00", std::nullopt},
      {"2021-13-04T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.seconds) << c.text;
  EXPECT_EQ(FormatRFC3339(1614816000), "2021-03-04T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(-62135596800), "0001-01-01T00:00:00Z");
}

TEST(Parsers, GlobAndQuery) {
  EXPECT_TRUE(GlobMatch("/v1/users*", "/v1/users/subscribe"));
  EXPECT_TRUE(GlobMatch("*/subscribe", "/v1/config/subscribe"));
  // The pattern has to cover the whole path; without a "*" it isn't taken as a prefix.
  EXPECT_FALSE(GlobMatch("/v1/users", "/v1/users/subscribe"));
  EXPECT_FALSE(GlobMatch("/v1/*/x", "/v1/a/y"));
  // The value is returned still encoded, so a caller can split a list at its literal commas before
  // "%2C" turns into one. DecodeQueryValue does that step and keeps a "%" with no digits after it.
  EXPECT_EQ(QueryValue("a=1&userIDs=x%2Cy+z&b", "userIDs"), "x%2Cy+z");
  EXPECT_EQ(QueryValue("a=1", "b"), std::nullopt);
  EXPECT_EQ(DecodeQueryValue("x%2Cy+z%"), "x,y z%");
}

TEST(Parsers, Multipart) {
  // The boundary is quoted in the header but not in the body. The second part's content starts
  // with "--" and still isn't a delimiter, since only "--q" at the start of a line is one.
  auto parts =
      ParseMultipart("multipart/form-data; boundary=\"q\"",
                     "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--q\r\n"
                     "Content-Disposition: form-data; name=\"f\"; filename=\"x.pem\"\r\n\r\n--not\r\n--q--\r\n")
          .value();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "a");
  EXPECT_EQ(parts[0].content, "1");
  EXPECT_EQ(parts[1].fileName, "x.pem");
  EXPECT_EQ(parts[1].content, "--not");
  // Refused in turn: a type that isn't multipart, a multipart type without a boundary, and a part
  // with no closing delimiter, which must not pass as a short but complete body.
  for (auto [type, body] : {std::pair{"application/json", "{}"},
                            {"multipart/form-data", "--q--"},
                            {"multipart/form-data; boundary=q", "--q\r\nContent-Disposition: x\r\n\r\nno end"}}) {
    EXPECT_FALSE(ParseMultipart(type, body).ok()) << type << " " << body;
  }
}

}  // namespace
}  // namespace kova::tools::terminalsim
