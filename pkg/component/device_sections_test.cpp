// Configuration changes on simulated terminals: what reaches the terminal, what is stored, and the
// old and new values of the audit entry.
#include "pkg/component/device_sections.h"
#include "pkg/api/models/devices.h"

#include <gtest/gtest.h>

#include "pkg/component/fixture_test.h"

namespace kova::component {
namespace {

namespace am = api::models;
namespace filter = dal::queries::filter;
namespace json = boost::json;

// Stands in for the audit component and keeps entries in memory instead of storing them. Values
// are held as parsed JSON, so a comparison depends on keys and values and not on the order in
// which the keys were written.
class RecordingAudit final : public AuditLogsComponent {
 public:
  struct Entry {
    std::string deviceID;  // "-" for no terminal record
    models::Result result;
    // Empty when the audit value carried no JSON at all, which the tests tell apart from a value
    // that is present but blank.
    std::optional<json::value> before, after;
  };

  // The action is checked here once, so a change audited under another name fails whichever test
  // triggered it.
  errors::error Create(const context::Context&, const models::Resourcer& resource, const AuditValue& old_value,
                       const AuditValue& new_value, const models::AuditAction& action,
                       const models::Result& result) override {
    EXPECT_EQ(action, kModifyDevice);
    // The cast gives null for a resource that is not a device reference, and the reference itself
    // may hold no device. Both end up as "-" in the entry, so a missing terminal can be asserted
    // without dereferencing anything.
    const auto* ref = dynamic_cast<const models::ResourceRef<models::Device>*>(&resource);
    auto parse = [](const AuditValue& v) {
      return v.json() ? std::optional<json::value>(json::parse(*v.json())) : std::nullopt;
    };
    entries.push_back({ref && ref->get() ? ref->get()->ID : "-", result, parse(old_value), parse(new_value)});
    return nullptr;
  }
  errors::error Export(const context::Context&, io_engine::Writer&, const am::ExportAuditLogsQuery&) override {
    return nullptr;
  }
  errors::Result<std::pair<models::AuditLogs, std::int64_t>> Get(const context::Context&,
                                                                 const am::ListAuditLogsRequestQuery&) override {
    return std::pair<models::AuditLogs, std::int64_t>{};
  }
  // With nothing recorded this gives a default entry, whose deviceID is empty and so differs from
  // both a real ID and "-". It returns a copy, so an entry kept by a test stays valid while later
  // changes grow the vector.
  Entry Last() const { return entries.empty() ? Entry{} : entries.back(); }

  std::vector<Entry> entries;
};

// Runs the component against simulated terminals and real device storage, with only the audit
// replaced. Tests look at three places: the terminal's own state, the requests it received and the
// stored record.
class DeviceSectionsTest : public testing::FleetStorageTest {
 protected:
  // The order matters: the base set-up and Start come before the devices component, which is built
  // from storage_ and client_, and Sections copies devices_ into its dependencies. Terminal 0 is
  // the one most steps change; terminal 1 is there for the offline cases.
  void SetUp() override {
    FleetStorageTest::SetUp();
    Start({.count = 2});
    devices_ = NewDevicesComponent(storage_, client_, fleet_->log());
    sections_ = Sections(true);
    // A copy of the record as it was before any change, used later as the reference for what must
    // stay the same.
    terminal_ = Activated(0);
  }

  // Builds another component over the same devices, client and audit, so a test can switch address
  // following off and still see the entries in audit_.
  DeviceSectionsComponentPtr Sections(bool followAddress) {
    return NewDeviceSectionsComponent({.devices = devices_,
                                       .integrator = client_,
                                       .audit = audit_,
                                       .logger = fleet_->log(),
                                       .followAddress = followAddress});
  }

  // Reads the simulator's state directly rather than through the component under test, so it shows
  // what the terminal really took.
  json::object Config(std::size_t i = 0) { return State(i).at("config").as_object(); }
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
  // calling test.
  void Arrange(std::string_view config) { ASSERT_EQ(fleet_->terminal(0).SetConfig(config), nullptr); }
  // The methods and paths of the terminal calls made since the last look.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : Requests(0)) {
      out.push_back(std::string(r.at("method").as_string()) + " " + std::string(r.at("target").as_string()));
    }
    // Emptying the log is what makes the next call report only newer requests. It also means
    // LastBody has to be called before Calls when a test wants both.
    fleet_->terminal(0).ResetRequests();
    return out;
  }
  // Leaves the log as it is. The last request must have a JSON object as its body, so this suits a
  // change that ends in a PUT, not one that ends in a GET.
  json::object LastBody() {
    auto all = Requests(0);
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::object() : json::parse(all.back().at("body").as_string()).as_object();
  }
  // Reads the record again from storage. The function returns a value, so it cannot use ASSERT; a
  // missing record fails the expectation and an empty device is given back to let the test finish.
  models::Device Stored(const std::string& id) {
    auto d = devices_->Get(ctx_, filter::ByID(id));
    EXPECT_TRUE(d.ok() && d->has_value());
    return d.ok() && d->has_value() ? **d : models::Device{};
  }

  // GoogleTest builds a new fixture for each test, so the entries start empty. The member is
  // initialised with the fixture because SetUp already hands it to the component.
  std::shared_ptr<RecordingAudit> audit_ = std::make_shared<RecordingAudit>();
  DevicesComponentPtr devices_;
  DeviceSectionsComponentPtr sections_;
  models::Device terminal_;
};

// The simulator starts with volume 50 and language "en"; those starting values are the "before"
// side of the entries checked here.
TEST_F(DeviceSectionsTest, ASectionIsReadThenSentAndBothAreAudited) {
  ASSERT_EQ(sections_->UpdateVolume(ctx_, terminal_.ID, {7}), nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/config/volume", "PUT /v1/config/volume"}));
  EXPECT_EQ(Config().at("soundVolume").as_int64(), 7);
  auto entry = audit_->Last();
  EXPECT_EQ(entry.deviceID, terminal_.ID);
  EXPECT_EQ(entry.result, kSuccess);
  // The entry holds only the section that changed: 50 was read by the GET, 7 was sent by the PUT,
  // and no other setting appears.
  EXPECT_EQ(entry.before, json::value(json::object{{"soundVolume", 50}}));
  EXPECT_EQ(entry.after, json::value(json::object{{"soundVolume", 7}}));

  ASSERT_EQ(sections_->UpdateDisplay(ctx_, terminal_.ID, {255}), nullptr);
  ASSERT_EQ(sections_->UpdateLanguage(ctx_, terminal_.ID, {"de"}), nullptr);
  EXPECT_EQ(Config().at("displayBrightness").as_int64(), 255);
  EXPECT_EQ(Config().at("language").as_string(), "de");
  // Last is now the language entry, the third one written, so its old value is "en" and not
  // anything from the display change before it.
  EXPECT_EQ(audit_->Last().before, json::value(json::object{{"language", "en"}}));
}

// Goes through the points at which a change can stop: the write, the read, the record lookup and
// the client. The further it got, the more the audit entry holds.
TEST_F(DeviceSectionsTest, SectionFailuresAreAuditedWithWhatWasRead) {
  // Only the PUT is refused, so the read still gives 50. The requested 3 must then not show up as
  // the new value, because the terminal did not take it.
  Faults(0, R"({"rules":[{"path":"/v1/config/volume","method":"PUT","status":500}]})");
  EXPECT_EQ(errors::CodeOf(sections_->UpdateVolume(ctx_, terminal_.ID, {3})), errors::cause::DeviceNotRespond);
  auto refused = audit_->Last();
  EXPECT_EQ(refused.result, kFailed);
  EXPECT_EQ(refused.before, json::value(json::object{{"soundVolume", 50}}));
  EXPECT_EQ(refused.after, refused.before) << "the new value stays the old one";

  // Now the GET itself fails, so there is no old value to record and both sides of the entry stay
  // absent.
  Faults(0, R"({"rules":[{"path":"/v1/config/volume","method":"GET","status":500}]})");
  EXPECT_EQ(errors::CodeOf(sections_->UpdateVolume(ctx_, terminal_.ID, {3})), errors::cause::DeviceNotRespond);
  EXPECT_FALSE(audit_->Last().before || audit_->Last().after) << "nothing read, nothing recorded";
  Faults(0, "{}");

  // Without a stored record there is no device to name, yet the attempt is still audited.
  EXPECT_EQ(errors::CodeOf(sections_->UpdateDisplay(ctx_, "nosuchterminal", {1})), errors::cause::DeviceNotFound);
  EXPECT_EQ(audit_->Last().deviceID, "-");

  // The refusal rests on the availability in the record, not on a failed request. The record had
  // been read by then, so the entry names the terminal although both values are absent.
  auto offline = Activated(1, models::kAvailabilityOffline);
  EXPECT_EQ(errors::CodeOf(sections_->UpdateDisplay(ctx_, offline.ID, {1})), errors::cause::DeviceOffline);
  EXPECT_TRUE(Requests(1).empty()) << "an offline terminal is not called";
  auto entry = audit_->Last();
  EXPECT_EQ(entry.deviceID, offline.ID);
  EXPECT_EQ(entry.result, kFailed);
  EXPECT_FALSE(entry.before || entry.after);
}

TEST(NetworkMapping, RequestLaidOverTheTerminal) {
  const integrations::im::NetworkConfig terminal{true, "10.0.0.5", "16", "10.0.0.1", "1.1.1.1", "1.0.0.1"};
  auto merged = MapNetworkConfigs({true, "10.0.0.9", "", "10.0.0.1", "", "9.9.9.9"}, terminal);
  // DHCP is on in both inputs and still comes out off: the mapping describes a static
  // configuration whatever the flags say.
  EXPECT_FALSE(merged.DHCP);
  EXPECT_EQ(merged.IPAddress, "10.0.0.9");
  EXPECT_EQ(merged.SubnetMask, "16") << "an empty text keeps the terminal's";
  EXPECT_EQ(merged.DefaultGateway, "10.0.0.1");
  EXPECT_EQ(merged.DNS1, "1.1.1.1");
  EXPECT_EQ(merged.DNS2, "9.9.9.9");
}

// An absent result means the stored address needs no write, which holds for an equal host and for
// an empty one. An address stored without a port gets none added. The bracketed IPv6 case has
// colons inside the host, so cutting at the first colon would not find port 8443.
TEST(NetworkMapping, StoredAddressKeepsItsPort) {
  struct Case {
    std::string stored, host;
    std::optional<std::string> want;
  } cases[] = {
      {"10.0.0.5:8443", "10.0.0.9", "10.0.0.9:8443"},
      {"10.0.0.5:8443", "10.0.0.5", std::nullopt},
      {"10.0.0.5", "10.0.0.9", "10.0.0.9"},
      {"[fe80::1]:8443", "10.0.0.9", "10.0.0.9:8443"},
      {"10.0.0.5:8443", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FollowedAddress(c.stored, c.host), c.want) << c.stored << " " << c.host;
}

// The steps build on each other: the terminal starts with DHCP on, is made static, goes back to
// DHCP and is made static again. Moving a step changes which branch the next one takes.
TEST_F(DeviceSectionsTest, NetworkChanges) {
  // DHCP asked for and already on: nothing sent, the configuration as read.
  auto kept = sections_->UpdateNetwork(ctx_, terminal_.ID, {true, "10.9.9.9", "8", "", "", ""});
  ASSERT_TRUE(kept.ok()) << errors::Text(kept.err());
  EXPECT_TRUE(kept->DHCP);
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/config/network"});
  // An unchanged configuration is still audited as a success, with the same value on both sides.
  EXPECT_EQ(audit_->Last().before, audit_->Last().after);
  EXPECT_EQ(audit_->Last().result, kSuccess);

  // A static address: merged, sent, and the stored host follows with its port.
  const auto port = terminal_.IP.substr(terminal_.IP.find(':'));
  // DHCP is off in the request and its five addresses are filled in, so the body sent equals the
  // request and nothing is taken over from the terminal.
  auto sent =
      sections_->UpdateNetwork(ctx_, terminal_.ID, {false, "127.0.0.9", "24", "127.0.0.1", "8.8.8.8", "8.8.4.4"});
  ASSERT_TRUE(sent.ok()) << errors::Text(sent.err());
  EXPECT_EQ(LastBody(), (json::object{{"dhcp", false},
                                      {"ipAddress", "127.0.0.9"},
                                      {"subnetMask", "24"},
                                      {"defaultGateway", "127.0.0.1"},
                                      {"dns1", "8.8.8.8"},
                                      {"dns2", "8.8.4.4"}}));
  auto moved = Stored(terminal_.ID);
  // The port text was cut from the colon onwards, so it already includes the colon and can be
  // joined straight to the new host.
  EXPECT_EQ(moved.IP, "127.0.0.9" + port);
  // The update touches the address field alone; the key and availability must survive it.
  EXPECT_EQ(moved.APIKey, terminal_.APIKey);
  EXPECT_EQ(moved.Availability, terminal_.Availability);

  // Back to DHCP on a static terminal: five empty addresses, whatever the request carries; the
  // stored address waits for the terminal's own report.
  ASSERT_TRUE(devices_->Update(ctx_, filter::ByID(terminal_.ID),
                               dal::queries::update::NewUpdate(dal::queries::update::Field("ip").Set(terminal_.IP))) ==
              nullptr);
  // Called only to empty the request log; the returned list is not used.
  Calls();
  // The terminal is static after the previous step, so the "already on" shortcut does not apply
  // and a PUT is sent.
  auto dhcp = sections_->UpdateNetwork(ctx_, terminal_.ID, {true, "10.1.1.1", "8", "10.1.1.254", "", ""});
  ASSERT_TRUE(dhcp.ok());
  EXPECT_EQ(
      LastBody(),
      (json::object{
          {"dhcp", true}, {"ipAddress", ""}, {"subnetMask", ""}, {"defaultGateway", ""}, {"dns1", ""}, {"dns2", ""}}));
  // The address was put back by hand just above, and a switch to DHCP gives no new host to follow,
  // so it stays.
  EXPECT_EQ(Stored(terminal_.ID).IP, terminal_.IP);

  // Where addresses are not followed, the record is never written.
  ASSERT_TRUE(Sections(false)
                  ->UpdateNetwork(ctx_, terminal_.ID, {false, "127.0.0.8", "24", "127.0.0.1", "8.8.8.8", "8.8.4.4"})
                  .ok());
  EXPECT_EQ(Stored(terminal_.ID).IP, terminal_.IP);
  EXPECT_EQ(Config().at("ipAddress").as_string(), "127.0.0.8");
}

// The simulator starts with detection on, so switching it off is a visible change.
TEST_F(DeviceSectionsTest, FakeEyeDetection) {
  auto on = sections_->GetFakeEyeDetection(ctx_, terminal_.ID);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_TRUE(audit_->entries.empty()) << "readings are not audited";

  ASSERT_EQ(sections_->UpdateFakeEyeDetection(ctx_, terminal_.ID, false), nullptr);
  EXPECT_FALSE(Config().at("fakeEyeDetection").as_bool());
  EXPECT_EQ(audit_->Last().before, json::value(json::object{{"fakeEyeDetection", true}}));
  EXPECT_EQ(audit_->Last().after, json::value(json::object{{"fakeEyeDetection", false}}));

  EXPECT_EQ(errors::CodeOf(sections_->GetFakeEyeDetection(ctx_, "nosuchterminal").err()),
            errors::cause::DeviceNotFound);
  auto offline = Activated(1, models::kAvailabilityOffline);
  EXPECT_EQ(errors::CodeOf(sections_->UpdateFakeEyeDetection(ctx_, offline.ID, true)), errors::cause::DeviceOffline);
  EXPECT_EQ(audit_->Last().result, kFailed);
  // Unlike the display case, the refused change still has an old value here: the flag is recorded
  // as false although nothing was read from this terminal.
  EXPECT_EQ(audit_->Last().before, json::value(json::object{{"fakeEyeDetection", false}}));
}

// The date and time configuration is compared as a whole before sending; an equal one costs a
// single GET.
TEST_F(DeviceSectionsTest, DateAndTimeAreSentOnlyWhenTheyDiffer) {
  Arrange(
      R"({"time":"2021-03-04T15:30:00","timezone":"Europe/Paris","automaticDateTime":false,"ntp":"","dateformat":24})");
  const integrations::im::DateTimeConfig same{"2021-03-04T15:30:00", "Europe/Paris", false, "", 24};
  auto read = sections_->GetDateTimeConfig(ctx_, terminal_.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->Equal(same));
  // Drops the GET made by the reading above, so the next list holds only the requests of the
  // update.
  Calls();

  ASSERT_TRUE(sections_->UpdateDateTimeConfig(ctx_, terminal_.ID, same).ok());
  EXPECT_EQ(Calls(), std::vector<std::string>{"GET /v1/config/date-time"});
  EXPECT_EQ(audit_->Last().result, kSuccess);

  auto later = same;
  // One differing field is enough for a PUT: 24 on the terminal against 12 requested.
  later.DateFormat = 12;
  auto done = sections_->UpdateDateTimeConfig(ctx_, terminal_.ID, later);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->DateFormat, 12);
  EXPECT_EQ(Config().at("dateformat").as_int64(), 12);
  EXPECT_EQ(audit_->Last().before->at("dateformat").as_int64(), 24);
  EXPECT_EQ(audit_->Last().after->at("dateformat").as_int64(), 12);

  // This depends on the change before it: the terminal now holds 12 while `same` asks for 24, so a
  // PUT is sent and meets the fault. Had the two been equal, no PUT would follow and the call
  // would succeed.
  Faults(0, R"({"rules":[{"path":"/v1/config/date-time","method":"PUT","status":503}]})");
  EXPECT_EQ(errors::CodeOf(sections_->UpdateDateTimeConfig(ctx_, terminal_.ID, same).err()),
            errors::cause::DeviceNotRespond);
  EXPECT_EQ(audit_->Last().result, kFailed);
  EXPECT_EQ(errors::CodeOf(sections_->UpdateDateTimeConfig(ctx_, "nosuchterminal", same).err()),
            errors::cause::DeviceNotFound);
  EXPECT_EQ(audit_->Last().deviceID, "-");
}

// A request that fills in all seven sections. Language "fr" and volume 9 differ from the
// simulator's "en" and 50, so a section that was taken can be told from one that was not.
am::UpdateDeviceConfigRequest Whole() {
  am::UpdateDeviceConfigRequest r;
  r.Language = {"fr"};
  r.Display = {200};
  r.Volume = {9};
  r.Network = {false, "127.0.0.1", "24", "127.0.0.254", "8.8.8.8", "8.8.4.4"};
  r.FakeEye = {false};
  // The first field, the clock time, is left empty; the push test relies on this to check that the
  // audited time is the one read.
  r.DateTime = {"", "Europe/Berlin", true, "time.example.org", 24};
  r.Wiegand = {true, {"f1"}, false, true, "40us/2000us"};
  return r;
}

// One GET reads the whole configuration for the audit, then seven PUTs follow. The list is
// compared in order, so changing the order of the sections breaks this test.
TEST_F(DeviceSectionsTest, PushSendsEverySectionInOrder) {
  ASSERT_EQ(sections_->UpdateAll(ctx_, terminal_.ID, Whole()), nullptr);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/config", "PUT /v1/config/display", "PUT /v1/config/volume",
                                               "PUT /v1/config/language", "PUT /v1/config/network",
                                               "PUT /v1/config/fake-eye-detection", "PUT /v1/config/date-time",
                                               "PUT /v1/config/wiegand"}));
  auto config = Config();
  EXPECT_EQ(config.at("language").as_string(), "fr");
  EXPECT_EQ(config.at("timezone").as_string(), "Europe/Berlin");
  // Checks a nested value on the terminal itself; the audit entry is checked separately below,
  // since it is put together by the component.
  EXPECT_EQ(config.at("deviceWiegandSetting").at("wiegandInFormatIDs").at(0).as_string(), "f1");
  auto entry = audit_->Last();
  EXPECT_EQ(entry.result, kSuccess);
  EXPECT_EQ(entry.before->at("soundVolume").as_int64(), 50);
  EXPECT_EQ(entry.after->at("soundVolume").as_int64(), 9);
  EXPECT_EQ(entry.after->at("deviceWiegandSetting").at("wiegandOutPulseWidthInterval").as_string(), "40us/2000us");
  EXPECT_EQ(entry.after->at("time"), entry.before->at("time")) << "an empty time keeps the one read";
  EXPECT_EQ(Stored(terminal_.ID).IP, terminal_.IP) << "the push writes no record";
}

// There is no rollback: a push that fails halfway leaves the terminal partly changed, and the
// audit entry has to show exactly which part.
TEST_F(DeviceSectionsTest, PushStopsAtTheFirstRefusal) {
  // The rule names no method, but the opening read goes to /v1/config, a different path, and still
  // succeeds. The first request to meet the fault is the volume PUT, the second of the seven.
  Faults(0, R"({"rules":[{"path":"/v1/config/volume","status":500}]})");
  EXPECT_EQ(errors::CodeOf(sections_->UpdateAll(ctx_, terminal_.ID, Whole())), errors::cause::DeviceNotRespond);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/config", "PUT /v1/config/display", "PUT /v1/config/volume"}));
  EXPECT_EQ(Config().at("displayBrightness").as_int64(), 200) << "what was sent stays";
  // Language comes after volume in the order, so it was not sent and keeps its starting value.
  EXPECT_EQ(Config().at("language").as_string(), "en");
  auto entry = audit_->Last();
  EXPECT_EQ(entry.result, kFailed);
  // Starts from the configuration read and changes the one section that was taken. Comparing whole
  // objects also proves that the refused volume and the later sections are absent from the new
  // value.
  auto expected = entry.before->as_object();
  expected["displayBrightness"] = 200;
  EXPECT_EQ(*entry.after, json::value(expected));

  auto offline = Activated(1, models::kAvailabilityOffline);
  EXPECT_EQ(errors::CodeOf(sections_->UpdateAll(ctx_, offline.ID, Whole())), errors::cause::DeviceOffline);
  EXPECT_TRUE(Requests(1).empty());
  // A whole-configuration change that fails before reading records a blank configuration on both
  // sides, where a single-section change records no values.
  EXPECT_EQ(audit_->Last().before, audit_->Last().after);
  EXPECT_EQ(audit_->Last().before->at("language").as_string(), "") << "an empty configuration";
}

// Wiegand is the last section, so a refusal there comes after the other six were taken. A status
// of 400, a result of 42 and a status of 503 must all end in the same error.
TEST_F(DeviceSectionsTest, APushWhoseWiegandSectionIsRefusedFails) {
  for (const char* faults : {R"({"rules":[{"path":"/v1/config/wiegand","status":400}]})",
                             R"({"rules":[{"path":"/v1/config/wiegand","result":42}]})",
                             R"({"rules":[{"path":"/v1/config/wiegand","status":503}]})"}) {
    Faults(0, faults);
    EXPECT_EQ(errors::CodeOf(sections_->UpdateAll(ctx_, terminal_.ID, Whole())), errors::cause::DeviceNotRespond)
        << faults;
    auto entry = audit_->Last();
    EXPECT_EQ(entry.result, kFailed) << faults;
    EXPECT_EQ(entry.after->at("deviceWiegandSetting"), entry.before->at("deviceWiegandSetting"))
        << faults << ": the section the terminal did not take is not shown as taken";
    // In the first round the volume goes from 50 to 9. Later rounds start with 9 already on the
    // terminal, as the same fixture serves the whole loop.
    EXPECT_EQ(entry.after->at("soundVolume").as_int64(), 9) << "the sections before it were taken";
  }
}

// The link is stored first, so that its absence afterwards is the work of the import.
TEST_F(DeviceSectionsTest, ImportSendsEveryFieldInOneCallAndUnlinksTheTemplate) {
  ASSERT_EQ(
      devices_->Update(ctx_, filter::ByID(terminal_.ID),
                       dal::queries::update::NewUpdate(
                           dal::queries::update::Field("namedConfig").Set(models::DeviceNamedConfig{"tpl1", "Lobby"}))),
      nullptr);
  // Only the language is filled in. Import does not merge with the terminal: the other fields go
  // out as zero, false or empty text, as the body checks below show.
  am::UpdateDeviceConfigRequest onlyLanguage;
  onlyLanguage.Language = {"it"};
  ASSERT_EQ(sections_->Import(ctx_, terminal_.ID, onlyLanguage), nullptr);
  // Must come before Calls, which empties the log this reads from.
  auto body = LastBody();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET /v1/config", "PUT /v1/config"}));
  EXPECT_EQ(body.at("language").as_string(), "it");
  EXPECT_EQ(body.at("displayBrightness").as_int64(), 0);
  EXPECT_FALSE(body.at("dhcp").as_bool());
  EXPECT_EQ(body.at("timezone").as_string(), "");
  EXPECT_EQ(body.at("dateformat").as_int64(), 0);
  EXPECT_FALSE(body.contains("time")) << "the clock time is never sent";
  EXPECT_FALSE(body.at("deviceWiegandSetting").at("enableWiegandIn").as_bool());
  EXPECT_FALSE(body.at("deviceWiegandSetting").at("enableWiegandOut").as_bool());
  auto unlinked = Stored(terminal_.ID);
  EXPECT_FALSE(unlinked.NamedConfig.has_value());
  EXPECT_EQ(unlinked.APIKey, terminal_.APIKey) << "only the link is written";
  auto entry = audit_->Last();
  EXPECT_EQ(entry.result, kSuccess);
  EXPECT_EQ(entry.after->at("language").as_string(), "it");
  // With no time in the request, the audited new value keeps the time that was read.
  EXPECT_EQ(entry.after->at("time"), entry.before->at("time"));

  // The rule is limited to PUT because the read uses the same path and has to succeed for the
  // failure to fall on the sending.
  Faults(0, R"({"rules":[{"path":"/v1/config","method":"PUT","status":500}]})");
  EXPECT_EQ(errors::CodeOf(sections_->Import(ctx_, terminal_.ID, onlyLanguage)), errors::cause::DeviceNotRespond);
  EXPECT_EQ(audit_->Last().result, kFailed);
  EXPECT_EQ(audit_->Last().before, audit_->Last().after) << "nothing laid over a failed import";
}

}  // namespace
}  // namespace kova::component
