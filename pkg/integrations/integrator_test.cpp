// What the integrator sends a terminal and how it reads the answers.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <set>

#include "pkg/integrations/terminal_test.h"
#include "pkg/transport/http/reader.h"

namespace kova::integrations {
namespace {

namespace json = boost::json;
using testing::Header;
using testing::Last;
using testing::Refuse;
using testing::Requests;
using testing::State;
using testing::Terminal;

// The fixture has already paired the terminal, so this compares what each side kept. After
// activation the record's IP holds host and port together, which code that builds addresses from
// it must expect.
TEST_F(Terminal, PairingAgreesWithTheTerminal) {
  auto state = State(sim());
  EXPECT_TRUE(state.at("activated").as_bool());
  EXPECT_EQ(state.at("apiKey").as_string(), record.APIKey) << "both sides derive the same API key";
  EXPECT_EQ(state.at("trustedCA").as_string(), fleet.caPEM);
  EXPECT_EQ(record.IP, "127.0.0.1:" + record.Port);
  EXPECT_EQ(client->CheckHealthSecure(ctx), nullptr);
}

// The terminal gets a body built for it, not the user record as stored: keys are renamed, some
// fields are left out and the user ID is changed on the way.
TEST_F(Terminal, UserBodiesAndHeadersAsSent) {
  kova::models::User admin;
  admin.ID = "rec1";
  // All spaces go, inner ones too: " A 12 " is sent as "A12".
  admin.UserID = " A 12 ";
  admin.IsAdmin = true;
  admin.Login = "boss";
  // IsAdmin outranks this role: the admin goes out as "Administrator", and "Operator" appears only
  // in the later update, where IsAdmin is false.
  admin.Role = "Operator";
  admin.SetPassword("$2a$hash");
  admin.CreatedAt = *shared::record::ParseTime("2021-03-04T00:00:00Z");
  admin.Cards.push_back({std::nullopt, 7, std::nullopt, "", "Format"});
  ASSERT_EQ(client->UserCreateSend(ctx, admin), nullptr);

  auto req = Last(sim());
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_EQ(req.at("target").as_string(), "/v1/users");
  EXPECT_EQ(Header(req, "x-api-key"), record.APIKey);
  EXPECT_EQ(Header(req, "content-type"), "application/json");
  // The body is sent in chunks, so no length is announced up front.
  EXPECT_EQ(Header(req, "transfer-encoding"), "chunked");
  auto body = json::parse(req.at("body").as_string()).as_object();
  EXPECT_EQ(body.at("guid").as_string(), "rec1");
  EXPECT_EQ(body.at("userID").as_string(), "A12");
  EXPECT_EQ(body.at("role").as_string(), "Administrator");
  EXPECT_EQ(body.at("adminID").as_string(), "boss");
  EXPECT_EQ(body.at("adminPassword").as_string(), "$2a$hash");
  // The time goes as whole Unix seconds: midnight UTC on 4 March 2021 is 1614816000.
  EXPECT_EQ(body.at("enrollTimestamp").as_int64(), 1614816000);
  EXPECT_TRUE(body.at("disableCallback").as_bool());
  auto card = body.at("cards").as_array().at(0).as_object();
  EXPECT_EQ(card.at("formatID").as_string(), "");
  // Absent values are not all treated alike: facilityCode is sent as an explicit null, while
  // wiegandData and formatName have no key at all. The empty formatID still goes as an empty
  // string.
  EXPECT_TRUE(card.at("facilityCode").is_null());
  EXPECT_FALSE(card.contains("wiegandData"));
  EXPECT_FALSE(card.contains("formatName"));
  EXPECT_FALSE(body.contains("login"));

  // The copy keeps the record ID, so the update carries the same guid with another user ID and
  // role.
  kova::models::User plain = admin;
  plain.IsAdmin = false;
  plain.UserID = "b/c d";
  plain.Cards.clear();
  auto updated = client->UserUpdateSend(ctx, plain);
  ASSERT_EQ(updated, nullptr) << errors::Text(updated);
  auto update = json::parse(Last(sim()).at("body").as_string()).as_object();
  EXPECT_EQ(Last(sim()).at("method").as_string(), "PUT");
  EXPECT_EQ(update.at("role").as_string(), "Operator");
  EXPECT_EQ(update.at("userID").as_string(), "b/cd");

  ASSERT_EQ(client->UsersDeleteSend(ctx, {admin, plain}), nullptr);
  auto del = Last(sim());
  EXPECT_EQ(del.at("method").as_string(), "DELETE");
  // Each ID loses its spaces and is escaped on its own before the joining, so the slash in "b/cd"
  // becomes %2F while the comma between the IDs stays a plain separator. Without the same removal
  // of spaces as on creation, the terminal would not find the users.
  EXPECT_EQ(del.at("target").as_string(), "/v1/users?userIDs=A12,b%2Fcd&noCallback=true")
      << "deletions name the users as the terminal holds them";
  EXPECT_TRUE(State(sim()).at("users").as_array().empty());

  // An empty list is not skipped: the request still goes out, with an empty userIDs value.
  ASSERT_EQ(client->UsersDeleteSend(ctx, {}), nullptr);
  EXPECT_EQ(Last(sim()).at("target").as_string(), "/v1/users?userIDs=&noCallback=true");
}

// CheckHealth uses /heartbeat, not the /v1/heartbeat of CheckHealthSecure, and works for a
// terminal that has no key yet. The IP is set to a bare host here, so the probe cannot take the
// port from it.
TEST_F(Terminal, HeartbeatProbeCarriesNoHeaders) {
  auto unpaired = record;
  unpaired.IP = "127.0.0.1";
  unpaired.APIKey.clear();
  ASSERT_EQ(Bind(unpaired)->CheckHealth(ctx), nullptr);
  auto req = Last(sim());
  EXPECT_EQ(req.at("target").as_string(), "/heartbeat");
  EXPECT_EQ(Header(req, "x-api-key"), "");
  EXPECT_EQ(Header(req, "content-type"), "");
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "[CheckHealth] STATUS: 200, BODY: "), 1u);
}

TEST_F(Terminal, SettingsRoundTrip) {
  ASSERT_EQ(client->UpdateVolumeConfig(ctx, {42}), nullptr);
  auto volume = client->GetVolumeConfig(ctx);
  ASSERT_TRUE(volume.ok());
  EXPECT_EQ(volume->SoundVolume, 42);

  // Fields left unset travel as explicit nulls and are not dropped, and the body ends with a
  // newline. The exact comparison below fixes both.
  im::QuarvelUpdateDeviceConfigRequest partial;
  partial.DHCP = false;
  ASSERT_EQ(client->UpdateConfigOnDevice(ctx, partial), nullptr);
  EXPECT_EQ(Last(sim()).at("body").as_string(),
            "{\"dhcp\":false,\"ntp\":null,\"dateformat\":null,\"deviceWiegandSetting\":null}\n");
  auto whole = client->GetDeviceConfig(ctx);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->DHCP);
  // The volume of 42 written at the start survives, so the partial update did not disturb a
  // setting it does not name.
  EXPECT_EQ(whole->SoundVolume, 42);

  im::DateTimeConfig dt{"2024-01-01T10:00:00Z", "Europe/Paris", false, "pool.ntp.org", 2};
  ASSERT_EQ(client->UpdateDateTimeConfig(ctx, dt), nullptr);
  auto back = client->GetDateTimeConfig(ctx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Timezone, "Europe/Paris");
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "Payload [UpdateDateTimeConfig] BODY: {2024"), 1u);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "Response [GetDateTimeConfig] STATUS: 200, BODY: "), 1u);

  // An empty name is a value like any other: it is sent as an empty string, not left out.
  ASSERT_EQ(client->SetDeviceName(ctx, {""}), nullptr);
  EXPECT_EQ(Last(sim()).at("body").as_string(), "{\"deviceName\":\"\"}\n");
  auto info = client->GetDeviceSystemInfo(ctx);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->SerialNumber, record.SerialNumber);

  im::DeviceWiegandSetting wiegand{true, {"f1"}, true, false, "40us/2000us"};
  ASSERT_EQ(client->UpdateDeviceWiegandSetting(ctx, wiegand), nullptr);
  auto w = client->GetDeviceWiegandSetting(ctx);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->WiegandInFormatIDs, std::vector<std::string>{"f1"});
  // The log shows the fields in their declared order, with the list of format IDs in square
  // brackets.
  EXPECT_EQ(fleet.log()->Count(logger::Level::Debug, "Wiegand config we send: {true [f1] true false 40us/2000us}"), 1u);
}

// Each section is written with PUT and read back with GET on the same path, so a write that went
// to the wrong section would show up in the address or in the value read.
TEST_F(Terminal, SectionsReachTheirPaths) {
  im::NetworkConfig network{false, "10.1.2.3", "24", "10.1.2.1", "8.8.8.8", "8.8.4.4"};
  struct Case {
    const char* path;
    std::function<errors::error()> write;
    std::function<bool()> readBack;
  } cases[] = {
      {"/v1/config/display", [&] { return client->UpdateDisplayConfig(ctx, {255}); },
       [&] { return client->GetDisplayConfig(ctx)->DisplayBrightness == 255; }},
      {"/v1/config/language", [&] { return client->UpdateLanguageConfig(ctx, {"fr"}); },
       [&] { return client->GetLanguageConfig(ctx)->Language == "fr"; }},
      {"/v1/config/network", [&] { return client->UpdateNetworkConfig(ctx, network); },
       [&] {
         auto got = client->GetNetworkConfig(ctx);
         return !got->DHCP && got->IPAddress == "10.1.2.3" && got->SubnetMask == "24" && got->DNS2 == "8.8.4.4";
       }},
      {"/v1/config/fake-eye-detection", [&] { return client->UpdateFakeEyeConfigOnDevice(ctx, {false}); },
       [&] { return !client->GetFakeEyeConfigOnDevice(ctx)->FakeEyeDetection; }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.write(), nullptr) << c.path;
    // The request must be taken before the read back, because that read becomes the last request
    // itself.
    auto sent = Last(sim());
    EXPECT_EQ(sent.at("method").as_string(), "PUT") << c.path;
    EXPECT_EQ(sent.at("target").as_string(), c.path);
    EXPECT_EQ(Header(sent, "x-api-key"), record.APIKey) << c.path;
    EXPECT_TRUE(c.readBack()) << c.path;
    EXPECT_EQ(Last(sim()).at("method").as_string(), "GET") << c.path;
  }
  // The sections end up in one configuration on the terminal, where the later writes have left the
  // earlier ones in place: the brightness from the first case is still 255 after the last.
  auto held = State(sim()).at("config").as_object();
  EXPECT_EQ(held.at("displayBrightness").as_int64(), 255);
  EXPECT_EQ(held.at("ipAddress").as_string(), "10.1.2.3");
  EXPECT_FALSE(held.at("fakeEyeDetection").as_bool());
}

TEST_F(Terminal, SubscriptionsAndCallbackAddresses) {
  auto subs = client->SubscribeToCallbacks(ctx);
  ASSERT_TRUE(subs.ok()) << errors::Text(subs.err());
  // There are three subscriptions but only two addresses in the set below, because two of them
  // share the general callback and the transaction log has its own. The address ends in the
  // record's ID, which tells the server which terminal is calling.
  ASSERT_EQ(subs->size(), 3u);
  auto kept = State(sim()).at("subscriptions").as_object();
  std::set<std::string> urls;
  for (const auto& [id, s] : kept) urls.insert(std::string(s.as_object().at("url").as_string()));
  EXPECT_EQ(urls, (std::set<std::string>{"https://127.0.0.1:5001/api/callbacks/dev0",
                                         "https://127.0.0.1:5001/api/callbacks/onTransactionLog/dev0"}));
  // Only names the client knows are acted on; "other" causes no error. One of the three
  // subscriptions goes, so two remain.
  ASSERT_EQ(client->UnsubscribeFromCallbacks(ctx, {{"transactionLog", subs->at("transactionLog")}, {"other", "x"}}),
            nullptr);
  EXPECT_EQ(Last(sim()).at("target").as_string(), "/v1/transactions/unsubscribe");
  EXPECT_EQ(State(sim()).at("subscriptions").as_object().size(), 2u);
  sim().ResetRequests();
  // A known name with an empty ID has nothing to cancel, so no request is sent and the call
  // succeeds.
  EXPECT_EQ(client->UnsubscribeFromCallbacks(ctx, {{"user", ""}}), nullptr);
  EXPECT_TRUE(Requests(sim()).empty());

  CallSettings call;
  call.CallbackHost = "kova.example:9443";
  auto hosted = *fleet.Root(call)->WithOptions({.device = record});
  ASSERT_TRUE(hosted->SubscribeToCallbacks(ctx).ok());
  EXPECT_NE(Last(sim()).at("body").as_string().find("https://kova.example:9443/api/callbacks/dev0"), std::string::npos);
  ASSERT_EQ(hosted->RegisterHealthCallback(ctx), nullptr);
  EXPECT_EQ(State(sim()).at("healthURL").as_string(), "https://127.0.0.1:5001/api/callbacks/dev0/health");

  // One refused subscription fails the whole call, so the caller gets an error and no IDs.
  Refuse(sim(), "/v1/transactions/subscribe", 503);
  EXPECT_EQ(errors::CodeOf(client->SubscribeToCallbacks(ctx).err()), errors::cause::DeviceNotRespond);
}

TEST_F(Terminal, LogsCarryLengthsAndRedactedBodies) {
  kova::models::User u;
  u.UserID = "u1";
  u.AdminPassword = "secret-hash";
  u.FaceImg = "face-image";
  u.LIrisCode = "iris-template";
  ASSERT_EQ(client->UserCreateSend(ctx, u), nullptr);
  // The entries of the creation are dropped, so the counts and the search for secrets below cover
  // the read alone.
  fleet.log()->Clear();
  auto users = client->GetAllUsers(ctx);
  ASSERT_TRUE(users.ok()) << errors::Text(users.err());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].UserID, "u1");
  // Redaction applies to the log only; the caller still gets the real value.
  EXPECT_EQ((*users)[0].AdminPassword, "secret-hash");
  EXPECT_TRUE((*users)[0].ID.empty());
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "[GetAllUsers] STATUS: 200, BODY: "), 1u);
  // Reading all users takes more than one step: besides the entry for the list there is one from
  // getOneUser, here once for the single user.
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "[getOneUser] STATUS: 200, BODY: "), 1u);
  EXPECT_EQ(fleet.log()->Count(logger::Level::Debug, "[getOneUser] BODY: [{"), 1u);
  // Entries of all levels are searched, since the bodies are logged at debug level and not at
  // info.
  for (const auto& e : fleet.log()->Entries()) {
    for (const char* secret : {"secret-hash", "face-image", "iris-template"}) {
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
  }
  // A single user gives two debug entries with the password key, and the value is replaced in
  // both.
  EXPECT_EQ(fleet.log()->Count(logger::Level::Debug, "\"adminPassword\":\"[REDACTED]\""), 2u);
}

class Progress final : public ProgressData {
 public:
  // The value is a running total and not the size of the last piece, so it is overwritten and
  // never added up.
  void SetCurrent(std::int64_t total) override { current = total; }
  void Close() override { closed = true; }
  std::int64_t current = 0;
  bool closed = false;
};

TEST_F(Terminal, FirmwareIsStreamedWithProgress) {
  std::string image(300000, 'x');
  auto progress = std::make_shared<Progress>();
  // The quote, carriage return and line feed in the name would break the part's header if they
  // were sent as they are. The line breaks are dropped and the quote is escaped.
  ASSERT_EQ(client->UpdateFirmware(ctx, transport::http::StringReader(image), "abc", "fw\"1\r\n.bin", progress),
            nullptr);
  auto req = Last(sim());
  EXPECT_EQ(Header(req, "content-type"), "multipart/form-data; boundary=MyMultiPartBoundary12345");
  EXPECT_EQ(Header(req, "transfer-encoding"), "chunked");
  EXPECT_EQ(progress->current, 300000) << "the file's bytes are counted, not the form's framing";
  // The body is larger than the file because it also holds the boundaries and part headers, which
  // progress must leave out so that it can reach exactly 300000.
  EXPECT_GT(req.at("bodySize").to_number<std::int64_t>(), progress->current);
  EXPECT_TRUE(progress->closed);
  auto fw = State(sim()).at("firmware").as_array().at(0).as_object();
  EXPECT_EQ(fw.at("size").as_int64(), 300000);
  EXPECT_EQ(fw.at("checksum").as_string(), "abc");
  std::string name(fw.at("fileName").as_string());
  EXPECT_EQ(name.find_first_of("\r\n"), std::string::npos) << "a hostile name cannot add header lines";
  EXPECT_EQ(name, "fw\"1.bin") << "the quote goes escaped and the terminal reads the name back whole";

  // Progress is optional: a null pointer is accepted. An empty checksum is passed on as it is.
  ASSERT_EQ(client->UpdateFirmware(ctx, transport::http::StringReader("y"), "", "fw.bin", nullptr), nullptr);
  auto second = State(sim()).at("firmware").as_array().at(1).as_object();
  EXPECT_EQ(second.at("checksum").as_string(), "");
  EXPECT_EQ(second.at("fileName").as_string(), "fw.bin");
}

TEST_F(Terminal, TransactionsAreNormalised) {
  // The second entry is older than the start time asked for below and must not come back, so one
  // of the two remains.
  ASSERT_EQ(sim().AddTransactions(R"([{"guid":"g","userID":"u","timestamp":"2024-05-01T10:00:00Z"},)"
                                  R"({"userID":"old","timestamp":"2020-01-01T00:00:00Z"}])"),
            nullptr);
  auto logs = client->GetTransactionLogs(ctx, *shared::record::ParseTime("2023-01-01T00:00:00Z"));
  ASSERT_TRUE(logs.ok()) << errors::Text(logs.err());
  // The start time goes into the query with its colons unescaped.
  EXPECT_EQ(Last(sim()).at("target").as_string(), "/v1/transactions?startTimestamp=2023-01-01T00:00:00Z");
  ASSERT_EQ(logs->size(), 1u);
  auto& e = (*logs)[0];
  // The entry added above has no deviceGuid; the value is the ID of the terminal the client is
  // bound to. In the same way userID becomes userId, and the timestamp text becomes a time value.
  EXPECT_EQ(e["deviceGuid"].AsString(), "dev0");
  EXPECT_EQ(e["userId"].AsString(), "u");
  EXPECT_EQ(e["timestamp"].AsTime(), *shared::record::ParseTime("2024-05-01T10:00:00Z"));
  EXPECT_EQ(fleet.log()->Count(logger::Level::Info, "STATUS"), 0u);

  // A start time that was never set is sent as the first day of year 1, which in effect asks for
  // all entries.
  ASSERT_TRUE(client->GetTransactionLogs(ctx, {}).ok());
  EXPECT_EQ(Last(sim()).at("target").as_string(), "/v1/transactions?startTimestamp=0001-01-01T00:00:00Z");
}

// Some calls build their address from DeviceURLPrefix and others from a fixed https base. Moving a
// call from one kind to the other changes whether the configured prefix applies to it: here the
// volume read fails, while the date-time read and the reboot still work.
TEST_F(Terminal, ConfigurableBaseFollowsTheSettings) {
  CallSettings call;
  call.DeviceURLPrefix = "http://";
  auto plain = *fleet.Root(call)->WithOptions({.device = record});
  EXPECT_EQ(errors::CodeOf(plain->GetVolumeConfig(ctx).err()), errors::cause::DeviceNotRespond)
      << "plain HTTP to a TLS port fails";
  EXPECT_TRUE(plain->GetDateTimeConfig(ctx).ok()) << "the fixed base keeps https";
  EXPECT_EQ(plain->RebootDevice(ctx), nullptr);
}

}  // namespace
}  // namespace kova::integrations
