/*
 * Pins how body sections become a terminal request, how that request is laid over a configuration,
 * and what JSON the audit value gives. The tests work on plain data, with no handler, store or
 * terminal involved. Where whole JSON strings are compared, key order and the treatment of unset
 * fields are part of what is checked.
 */
#include "pkg/api/handlers/http/device_bulk_config.h"

#include <gtest/gtest.h>

#include <string>

namespace kova::api::handlers::http {
namespace {

namespace rec = shared::record;
namespace im = integrations::models;

api::models::BulkConfigApplyRequest Sections(std::string_view json) {
  api::models::BulkConfigApplyRequest sections;
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_EQ(rec::FromJson(json, sections), nullptr) << json;
  return sections;
}

// Takes the full path from body text to the text for the terminal, so the cases can state input
// and output as JSON alone.
std::string Sent(std::string_view sections) {
  auto request = TerminalRequestOf(Sections(sections));
  EXPECT_TRUE(request.ok());
  auto json = rec::ToJson(*request);
  EXPECT_TRUE(json.ok());
  return json.ok() ? *json : "";
}

TEST(BulkConfig, TheTerminalRequestSetsOnlyTheSectionsGiven) {
  struct Case {
    const char* name;
    const char* sections;
    const char* sent;
  };
  // Unset ntp, dateformat and deviceWiegandSetting are written as null, while the other unset
  // fields are left out; that is why even the case without sections does not give an empty object.
  // The last case sends brightness 0 and a false flag to show that such values count as set, and
  // its Wiegand part shows omitted members filled with defaults.
  const Case cases[] = {
      {"none", R"({"deviceIds":["a"]})", R"({"ntp":null,"dateformat":null,"deviceWiegandSetting":null})"},
      {"null sections", R"({"display":null,"dateTime":null})",
       R"({"ntp":null,"dateformat":null,"deviceWiegandSetting":null})"},
      {"display only", R"({"display":{"displayBrightness":9}})",
       R"({"displayBrightness":9,"ntp":null,"dateformat":null,"deviceWiegandSetting":null})"},
      {"the clock is never sent",
       R"({"dateTime":{"time":"2026-05-01T08:30:00","timezone":"UTC","automaticDateTime":false,"ntp":"","dateformat":12}})",
       R"({"timezone":"UTC","automaticDateTime":false,"ntp":"","dateformat":12,"deviceWiegandSetting":null})"},
      {"every section",
       R"({"volume":{"soundVolume":3},"display":{"displayBrightness":0},"language":{"language":"de"},)"
       R"("fakeEyeDetection":{"fakeEyeDetection":false},)"
       R"("wiegandConfig":{"enableWiegandIn":true,"wiegandInFormatIDs":["w1"],"enableWiegandOut":false}})",
       R"({"language":"de","displayBrightness":0,"soundVolume":3,"fakeEyeDetection":false,"ntp":null,)"
       R"("dateformat":null,"deviceWiegandSetting":{"enableWiegandIn":true,"wiegandInFormatIDs":["w1"],)"
       R"("wiegandInIgnoreFacilityCode":false,"enableWiegandOut":false,"wiegandOutPulseWidthInterval":""}})"},
  };
  // The row's name is printed on a mismatch, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(Sent(c.sections), c.sent) << c.name;
}

TEST(BulkConfig, TheRequestIsLaidOverTheConfigurationItSets) {
  im::QuarvelDeviceConfigResponse config;
  config.Language = "en";
  config.NTP = "pool.ntp.org";
  config.DateFormat = 24;
  config.SoundVolume = 5;
  config.IPAddress = "10.0.0.2";
  // Values other than the defaults, so that the checks below can tell a replaced Wiegand setting
  // from a merged one.
  config.DeviceWiegandSetting = {true, {"w1", "w2"}, true, true, "40us/2000us"};

  auto request =
      TerminalRequestOf(Sections(R"({"language":{"language":"fr"},"wiegandConfig":{"enableWiegandOut":true}})"));
  ASSERT_TRUE(request.ok());
  // Only the language and the Wiegand setting are set in the request, so everything else must come
  // through unchanged.
  Overlay(*request, config);
  EXPECT_EQ(config.Language, "fr");
  EXPECT_EQ(config.NTP, "pool.ntp.org") << "a setting the request leaves unset keeps its value";
  EXPECT_EQ(config.DateFormat, 24);
  EXPECT_EQ(config.SoundVolume, 5);
  EXPECT_EQ(config.IPAddress, "10.0.0.2");
  const auto& w = config.DeviceWiegandSetting;
  EXPECT_TRUE(w.EnableWiegandOut);
  EXPECT_FALSE(w.EnableWiegandIn) << "the Wiegand setting is replaced as a whole";
  EXPECT_TRUE(w.WiegandInFormatIDs.empty());
  EXPECT_EQ(w.WiegandOutPulseWidthInterval, "");
}

TEST(BulkConfig, TheAuditValueCarriesTheConfigurationTheLinkAndTheFormatNames) {
  DeviceConfigForLogs logged;
  logged.Config.Language = "fr";
  auto plain = rec::ToJson(logged);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->find(R"("language":"fr")"), std::string::npos) << *plain;
  // Searching for both keys side by side checks their order and that unset members appear as null
  // instead of being dropped.
  EXPECT_NE(plain->find(R"("namedConfig":null,"wiegandFormatNames":null)"), std::string::npos) << *plain;

  logged.NamedConfig = kova::models::DeviceNamedConfig{"t1", "Lobby"};
  logged.WiegandFormatNames = std::vector<std::string>{"H10301"};
  auto linked = rec::ToJson(logged);
  ASSERT_TRUE(linked.ok());
  EXPECT_NE(linked->find(R"("namedConfig":{"id":"t1","name":"Lobby"},"wiegandFormatNames":["H10301"])"),
            std::string::npos)
      << *linked;
}

}  // namespace
}  // namespace kova::api::handlers::http
