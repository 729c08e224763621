/*
 * Pins down the JSON text of the terminal records and the behaviour of the helpers beside them.
 * Writing is compared with literal text, so key order and the choice between null and a left-out
 * key count as much as the values. Reading goes through rec::FromJson, where nullptr means
 * success. Entry parses the log entries that NormalizeKnownFields then changes in place.
 */
#include "pkg/integrations/models/models.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kova::integrations::models {
namespace {

using namespace std::chrono_literals;

// EXPECT is used because ASSERT needs a void function. When serializing fails, the empty string
// returned makes the caller's comparison fail too, instead of reading a missing result.
template <class T>
std::string Json(const T& v) {
  auto out = rec::ToJson(v);
  EXPECT_TRUE(out.ok()) << errors::Text(out.err());
  return out.ok() ? *out : "";
}

// Unset values are not all treated alike: with only a volume set, ntp, dateformat and
// deviceWiegandSetting appear as null while language and dhcp are left out. A value that is set is
// written even when false or empty.
TEST(TerminalBodies, KeysAsTheTerminalsWriteThem) {
  UserCard noNumber;
  QuarvelUpdateDeviceConfigRequest volumeOnly;
  volumeOnly.SoundVolume = 7;
  QuarvelUpdateDeviceConfigRequest dhcpOff;
  dhcpOff.DHCP = false;
  dhcpOff.Language = "";
  WiegandOut noDefaultCode;
  GlobalWiegandSetting emptyPolicy;
  DeviceWiegandSetting wiegand{true, {"a", "b"}, false, true, "40us/2000us"};

  // The substr lengths below, 29 and 22, are the lengths of the wanted prefixes, so changing such
  // a literal means changing its number.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"card without number", Json(noNumber), R"({"formatID":"","cardID":null,"facilityCode":null})"},
      {"volume only", Json(volumeOnly),
       R"({"soundVolume":7,"ntp":null,"dateformat":null,"deviceWiegandSetting":null})"},
      {"explicit false and empty text", Json(dhcpOff),
       R"({"language":"","dhcp":false,"ntp":null,"dateformat":null,"deviceWiegandSetting":null})"},
      {"output without default facility code", Json(noDefaultCode).substr(0, 29), R"({"formatID":"","recognized":{)"},
      {"absent lists are null", Json(emptyPolicy).substr(0, 22), R"({"wiegandFormats":null)"},
      {"device wiegand", Json(wiegand),
       R"({"enableWiegandIn":true,"wiegandInFormatIDs":["a","b"],"wiegandInIgnoreFacilityCode":false,)"
       R"("enableWiegandOut":true,"wiegandOutPulseWidthInterval":"40us/2000us"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The user's keys are flattened into the request itself. Spaces leave the user ID only in the
// written text: " 4 2 " goes out as "42" and "A 12" as "A12".
TEST(TerminalBodies, UserRequestsCarryTheUserKeysThenDisableCallback) {
  QuarvelUserCreateRequest r;
  r.QuarvelUser.UserID = " 4 2 ";
  r.DisableCallback = true;
  r.QuarvelUser.Cards.push_back({"f1", 5, std::nullopt, "w"});
  auto text = WriteJSON(r);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with(R"({"guid":"","userID":"42","active")")) << *text;
  EXPECT_NE(text->find(R"("cards":[{"formatID":"f1","cardID":5,"facilityCode":null,"wiegandData":"w"}])"),
            std::string::npos);
  EXPECT_TRUE(text->ends_with(R"(,"serialNumber":"","disableCallback":true})")) << *text;
  EXPECT_EQ(r.QuarvelUser.UserID, " 4 2 ") << "the record itself is unchanged";

  QuarvelUserUpdateRequest u;
  u.QuarvelUser.UserID = "A 12";
  auto updated = WriteJSON(u);
  ASSERT_TRUE(updated.ok());
  EXPECT_NE(updated->find(R"("userID":"A12")"), std::string::npos);
}

// An unknown key, such as extra below, is skipped without an error. The last part reads one flat
// object into both the nested user and the response around it.
TEST(TerminalBodies, ReadingMatchesKeysInAnyCase) {
  for (std::string body : {R"({"subscriberid":"s1"})", R"({"SUBSCRIBERID":"s1"})", R"({"SubScriberId":"s1"})"}) {
    QuarvelSubscribeResponse r;
    ASSERT_EQ(rec::FromJson(body, r), nullptr) << body;
    EXPECT_EQ(r.SubscriberID, "s1") << body;
  }
  QuarvelCaptureTemplatesResponse capture;
  ASSERT_EQ(rec::FromJson(R"({"result":11061004,"message":"busy","extra":1})", capture), nullptr);
  EXPECT_EQ(capture.Result, kCaptureDeviceBusy);
  EXPECT_EQ(String(capture.Result), "11061004");
  QuarvelUserGetOneResponse one;
  ASSERT_EQ(rec::FromJson(R"({"userID":"u","disableCallback":true,"enrollTimestamp":-5})", one), nullptr);
  EXPECT_TRUE(one.DisableCallback);
  EXPECT_EQ(one.QuarvelUser.EnrollTimestamp, -5);
}

TEST(TerminalBodies, PrintedForms) {
  EXPECT_EQ(String(DeviceWiegandSetting{true, {"a", "b"}, false, true, "40us"}), "{true [a b] false true 40us}");
  EXPECT_EQ(String(DeviceWiegandSetting{}), "{false [] false false }");
  EXPECT_EQ(String(DateTimeConfig{"10:00", "UTC", true, "pool", 2}), "{10:00 UTC true pool 2}");
}

// Each row changes at most one value. The time zone row differs only in letter case, so text must
// match exactly.
TEST(DateTimeConfigEqual, ComparesAllFiveValues) {
  DateTimeConfig base{"t", "Europe/Paris", true, "ntp", 1};
  struct Case {
    void (*change)(DateTimeConfig&);
    bool equal;
  } cases[] = {
      {[](DateTimeConfig&) {}, true},
      {[](DateTimeConfig& c) { c.Time = "T"; }, false},
      {[](DateTimeConfig& c) { c.Timezone = "europe/paris"; }, false},
      {[](DateTimeConfig& c) { c.AutomaticDateTime = false; }, false},
      {[](DateTimeConfig& c) { c.NTP = ""; }, false},
      {[](DateTimeConfig& c) { c.DateFormat = 2; }, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    DateTimeConfig other = base;
    cases[i].change(other);
    EXPECT_EQ(base.Equal(other), cases[i].equal) << i;
  }
}

GetTransactionLogs Entry(std::string_view json) {
  GetTransactionLogs entry;
  EXPECT_EQ(rec::FromJson(json, entry), nullptr);
  return entry;
}

// With both spellings present userID wins, so "u1" replaces "old". The argument overwrites
// deviceGuid, while guid is copied to userGuid and also kept. 10:00 at offset +03:00 must come out
// as 07:00 UTC.
TEST(NormalizeKnownFields, RewritesTheEntry) {
  auto e = Entry(R"({"guid":"g1","userID":"u1","userId":"old","deviceGuid":"theirs","irisScore":3,)"
                 R"("cardID":"c","transactionID":"t","deviceSN":"sn","faceScore":1,"fusionScore":2,)"
                 R"("timestamp":"2021-03-04T10:00:00+03:00","other":[1]})");
  NormalizeKnownFields(e, "dev1");
  EXPECT_EQ(e["deviceGuid"].AsString(), "dev1");
  EXPECT_EQ(e["userGuid"].AsString(), "g1");
  EXPECT_EQ(e["guid"].AsString(), "g1");
  EXPECT_EQ(e["userId"].AsString(), "u1");
  for (const char* gone : {"userID", "cardID", "irisScore", "faceScore", "fusionScore", "transactionID", "deviceSN"}) {
    EXPECT_EQ(e.count(gone), 0u) << gone;
  }
  EXPECT_EQ(e["IrisScore"].AsInt(), 3);
  EXPECT_EQ(e["cardId"].AsString(), "c");
  EXPECT_EQ(e["transactionId"].AsString(), "t");
  EXPECT_EQ(e["deviceSn"].AsString(), "sn");
  EXPECT_EQ(e["FaceScore"].AsInt(), 1);
  EXPECT_EQ(e["FusionScore"].AsInt(), 2);
  ASSERT_EQ(e["timestamp"].kind(), rec::Any::Kind::Time);
  EXPECT_EQ(e["timestamp"].AsTime(), *rec::ParseTime("2021-03-04T07:00:00Z"));
  EXPECT_EQ(e["other"].items().size(), 1u);
}

// A number, a date in another layout and a missing key all give the current time rather than an
// error.
TEST(NormalizeKnownFields, UnreadableTimesBecomeNow) {
  for (std::string body : {R"({"timestamp":12})", R"({"timestamp":"2021/03/04 10:00:00"})", R"({})"}) {
    auto e = Entry(body);
    // The second of slack tolerates a stored time slightly behind the clock, such as one cut to
    // whole seconds.
    auto before = std::chrono::system_clock::now() - 1s;
    NormalizeKnownFields(e, "d");
    ASSERT_EQ(e["timestamp"].kind(), rec::Any::Kind::Time) << body;
    EXPECT_GE(e["timestamp"].AsTime(), before) << body;
    EXPECT_TRUE(e["userGuid"].IsNull()) << body;
    EXPECT_EQ(e.count("guid"), 0u) << body;
  }
}

}  // namespace
}  // namespace kova::integrations::models
