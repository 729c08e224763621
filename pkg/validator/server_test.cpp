/*
 * Checks the validator that New builds from a vocabulary. Single rules go through Passes as a rule
 * text plus a value, while the network and date-time record rules go through Struct on record
 * views built here by hand. Those views carry empty field rules, so each finding comes from a
 * record rule, and FieldsAndTags reduces the findings to ordered pairs that a case table can
 * state. Every test that needs the full rule set calls Server() for its own instance, so no state
 * passes between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/validator/validator.h"

namespace kova::validator {
namespace {

using V = Value;

// Builds a fresh validator on each call. The result points to a const Validator, so a test can run
// checks on it but cannot register further rules; the registration test makes a plain Validator
// for that.
ValidatorPtr Server() {
  Vocabulary vocabulary;
  // Out of order on purpose: the rule must not depend on the caller's sorting.
  vocabulary.time_zones = {"GMT", "Europe/London", "Africa/Cairo", "Pacific/Tongatapu", "Asia/Seoul"};
  // The key is what a rule text names after the equals sign, as in "xOneOf=recogMode". No list is
  // stored under "languages", which is why "xOneOf=languages" refuses even a value found here.
  vocabulary.lists["recogMode"] = {"Face",
                                   "Iris",
                                   "Fusion",
                                   "FaceAndIris",
                                   "FaceOrIris",
                                   "Card",
                                   "FaceOrCard",
                                   "IrisOrCard",
                                   "FusionOrCard",
                                   "FaceAndIrisOrCard",
                                   "FaceOrIrisOrCard",
                                   "FaceAndCard",
                                   "IrisAndCard",
                                   "FusionAndCard",
                                   "FaceAndIrisAndCard",
                                   "FaceOrIrisAndCard"};
  auto v = New(std::move(vocabulary));
  EXPECT_TRUE(v.ok()) << errors::Text(v.err());
  return *v;
}

// One row: a complete rule text, the text value it is run on, and the expected verdict.
struct Case {
  std::string rule;
  std::string text;
  bool passes;
};

TEST(ServerRules, FieldRules) {
  const auto v = Server();
  // An empty text passes "regExpNotWhitespaces" but fails "timeZone", "timeFormat" and "xOneOf",
  // so a field that may stay empty needs "omitempty" in front. Ports run from 1 to 65535, and a
  // plus sign is accepted where a minus sign is not. Times carry no zone: a trailing Z or offset
  // fails. The hour may have one digit, the minute may not, and a fraction needs at least one
  // digit after its dot. Leap years follow the century rule, so February 29 exists in 2000 but not
  // in 1900.
  const std::vector<Case> cases = {
      {"regExpNotWhitespaces", "   ", false},
      {"regExpNotWhitespaces", " \t\r\n\f", false},
      {"regExpNotWhitespaces", " a", true},
      {"regExpNotWhitespaces", "", true},
      {"regExpNotWhitespaces", "\v", true},  // not among the whitespace characters
      {"ipv4WithPort", "10.0.0.1:8080", true},
      {"ipv4WithPort", "10.0.0.1:+80", true},
      {"ipv4WithPort", "10.0.0.1:65535", true},
      {"ipv4WithPort", "10.0.0.1:1", true},
      {"ipv4WithPort", "10.0.0.1", false},
      {"ipv4WithPort", "10.0.0.1:0", false},
      {"ipv4WithPort", "10.0.0.1:65536", false},
      {"ipv4WithPort", "10.0.0.1:-80", false},
      {"ipv4WithPort", "10.0.0.1:", false},
      {"ipv4WithPort", "10.0.0.1:80:90", false},
      {"ipv4WithPort", "kova.local:80", false},
      {"ipv4WithPort", "10.0.0.1:8o", false},
      {"timeZone", "Europe/London", true},
      {"timeZone", "Africa/Cairo", true},
      {"timeZone", "Pacific/Tongatapu", true},
      {"timeZone", "GMT", true},
      {"timeZone", "gmt", false},
      {"timeZone", "europe/london", false},
      {"timeZone", "Europe/London ", false},
      {"timeZone", "", false},
      {"timeFormat=RFC3339", "2021-03-04T10:20:30", true},
      {"timeFormat=RFC3339", "2021-03-04T9:20:30.5", true},
      {"timeFormat=RFC3339", "2021-03-04T23:59:59.123456789", true},
      {"timeFormat=RFC3339", "2024-02-29T00:00:00", true},
      {"timeFormat=RFC3339", "2021-03-04T10:20:30Z", false},
      {"timeFormat=RFC3339", "2021-03-04T10:20:30+01:00", false},
      {"timeFormat=RFC3339", "2021-02-30T10:00:00", false},
      {"timeFormat=RFC3339", "2023-02-29T10:00:00", false},
      {"timeFormat=RFC3339", "1900-02-29T10:00:00", false},
      {"timeFormat=RFC3339", "2000-02-29T10:00:00", true},
      {"timeFormat=RFC3339", "2021-03-04 10:20:30", false},
      {"timeFormat=RFC3339", "2021-13-04T10:20:30", false},
      {"timeFormat=RFC3339", "2021-03-04T24:00:00", false},
      {"timeFormat=RFC3339", "2021-03-04T10:60:00", false},
      {"timeFormat=RFC3339", "2021-03-04T10:20:60", false},
      {"timeFormat=RFC3339", "2021-03-04T10:20:30.", false},
      {"timeFormat=RFC3339", "2021-03-04T10:20", false},
      {"timeFormat=RFC3339", "2021-03-04T10:2:30", false},
      {"timeFormat=RFC3339", "21-03-04T10:20:30", false},
      {"timeFormat=RFC3339", "", false},
      {"timeFormat=RFC1123", "2021-03-04T10:20:30", false},
      {"timeFormat", "2021-03-04T10:20:30", false},
      {"xOneOf=recogMode", "FaceOrIris", true},
      {"xOneOf=recogMode", "FaceOrIrisAndCard", true},
      {"xOneOf=recogMode", "faceoriris", false},
      {"xOneOf=recogMode", "", false},
      {"xOneOf=languages", "FaceOrIris", false},
      {"xOneOf", "FaceOrIris", false},
      {"omitempty,lt=1|xOneOf=recogMode", "", true},
      {"omitempty,lt=1|xOneOf=recogMode", "Card", true},
      {"omitempty,lt=1|xOneOf=recogMode", "Badge", false},
      {"min=1,regExpNotWhitespaces,required", " ", false},
  };
  // The combined rules show the clause order. For "omitempty,lt=1|xOneOf=recogMode", an empty text
  // ends at "omitempty". "Card" goes on, fails "lt=1" with its four characters and is accepted by
  // the list, while "Badge" fails both alternatives. In the last row a single space satisfies
  // "min=1", so the whitespace rule is what refuses it.
  for (const auto& c : cases) {
    EXPECT_EQ(v->Passes(V::Text(c.text), c.rule), c.passes) << c.rule << " on '" << c.text << "'";
  }
}

// Rules meant for text must still answer for other kinds. A number passes "regExpNotWhitespaces",
// as it is no blank text, but fails "timeZone" and "xOneOf", which demand a known name.
TEST(ServerRules, RulesOnOtherKindsOfValue) {
  const auto v = Server();
  EXPECT_TRUE(v->Passes(V::Int(3), "regExpNotWhitespaces"));
  EXPECT_FALSE(v->Passes(V::Int(3), "timeZone"));
  EXPECT_FALSE(v->Passes(V::Int(3), "xOneOf=recogMode"));
  // An absent value never reaches the rule function. The walk looks at the first clause alone:
  // anything but "omitempty" is a failure, which gives this result and the opposite one below.
  EXPECT_FALSE(v->Passes(V::Absent(), "timeFormat=RFC3339"));
  EXPECT_TRUE(v->Passes(V::Absent(), "omitempty,timeFormat=RFC3339"));
}

// Registration reports success as a null error, so EXPECT_NE against nullptr means that the name
// or the rule was refused.
TEST(ServerRules, RegistrationRefusesReservedNames) {
  Validator v;
  const auto pass = [](const Value&, std::string_view) { return true; };
  // "omitempty" and "dive" are handled by the walk itself and "-" marks a field to skip. Names
  // holding a comma, bar or equals sign could not be looked up, since parsing splits a rule text
  // at those characters: "a=b" would be read as rule "a" with parameter "b".
  for (std::string_view name : {"", "omitempty", "dive", "required", "-", "a,b", "a|b", "a=b"}) {
    EXPECT_NE(v.RegisterRule(name, pass), nullptr) << name;
  }
  // The null pointer becomes an empty std::function, which must be refused here because calling it
  // during a check would throw.
  EXPECT_NE(v.RegisterRule("fine", nullptr), nullptr);
  EXPECT_NE(v.RegisterRecordRule("", [](const RecordLevel&) {}), nullptr);
  EXPECT_EQ(v.RegisterRule("fine", pass), nullptr);
  EXPECT_TRUE(v.Passes(V::Text("x"), "fine"));
}

// A record view with the fields of a network request.
std::shared_ptr<RecordView> Network(bool dhcp, std::string_view ip, std::string_view mask, std::string_view gateway,
                                    std::string_view dns1, std::string_view dns2) {
  // Each field is a declared name, a rule text and a value. With the rule text empty, the field
  // pass finds nothing and the record rule alone decides.
  return std::make_shared<RecordView>(RecordView{"UpdateNetworkConfigRequest",
                                                 {{"DHCP", "", V::Bool(dhcp)},
                                                  {"IPAddress", "", V::Text(ip)},
                                                  {"SubnetMask", "", V::Text(mask)},
                                                  {"DefaultGateway", "", V::Text(gateway)},
                                                  {"DNS1", "", V::Text(dns1)},
                                                  {"DNS2", "", V::Text(dns2)}}});
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A null result means no findings and becomes an empty list, so valid cases can expect {}. Path,
// value and parameter are dropped here; RecordRuleFindingsCarryPathAndValue covers them.
Pairs FieldsAndTags(const ValidationErrorsRef& found) {
  Pairs out;
  if (!found) return out;
  for (const auto& e : found->items()) out.emplace_back(e.field, e.tag);
  return out;
}

// The record rule reports names such as "ipAddress" rather than the declared "IPAddress". It also
// goes on after a failure, so one request can yield findings for several fields.
TEST(ServerRules, NetworkRecordRule) {
  const auto v = Server();
  struct NetCase {
    std::string name;
    std::shared_ptr<RecordView> request;
    Pairs findings;
  };
  // With DHCP on, nothing is checked. Otherwise the mask is a prefix length from 1 to 31, given as
  // text: "0" and "-3" break "min=1", and "32" breaks "max=31". Text that is no whole number, or
  // one too large for 64 bits, breaks "numeric". An empty mask gets two findings, "min=1" and then
  // "numeric". The vectors are compared in order, so the sequence of the findings matters too.
  const std::vector<NetCase> cases = {
      {"empty request without DHCP",
       Network(false, "", "", "", "", ""),
       {{"ipAddress", "ipv4"},
        {"subnetMask", "min=1"},
        {"subnetMask", "numeric"},
        {"defaultGateway", "ipv4"},
        {"dns1", "ipv4"},
        {"dns2", "ipv4"}}},
      {"DHCP accepts anything", Network(true, "", "x", "", "", ""), {}},
      {"valid", Network(false, "10.0.0.2", "24", "10.0.0.1", "8.8.8.8", "1.1.1.1"), {}},
      {"prefix 1 and 31", Network(false, "10.0.0.2", "31", "10.0.0.1", "8.8.8.8", "1.1.1.1"), {}},
      {"mask 0", Network(false, "10.0.0.2", "0", "10.0.0.1", "8.8.8.8", "1.1.1.1"), {{"subnetMask", "min=1"}}},
      {"mask 32", Network(false, "10.0.0.2", "32", "10.0.0.1", "8.8.8.8", "1.1.1.1"), {{"subnetMask", "max=31"}}},
      {"mask -3", Network(false, "10.0.0.2", "-3", "10.0.0.1", "8.8.8.8", "1.1.1.1"), {{"subnetMask", "min=1"}}},
      {"mask with a fraction",
       Network(false, "10.0.0.2", "24.5", "10.0.0.1", "8.8.8.8", "1.1.1.1"),
       {{"subnetMask", "numeric"}}},
      {"mask in dotted form",
       Network(false, "10.0.0.2", "255.255.255.0", "10.0.0.1", "8.8.8.8", "1.1.1.1"),
       {{"subnetMask", "numeric"}}},
      {"mask beyond 64 bits",
       Network(false, "10.0.0.2", "99999999999999999999", "10.0.0.1", "8.8.8.8", "1.1.1.1"),
       {{"subnetMask", "numeric"}}},
      {"second name server missing", Network(false, "10.0.0.2", "24", "10.0.0.1", "8.8.8.8", ""), {{"dns2", "ipv4"}}},
      {"bad addresses",
       Network(false, "10.0.0.256", "8", "gateway", "8.8.8.8", "::1"),
       {{"ipAddress", "ipv4"}, {"defaultGateway", "ipv4"}, {"dns2", "ipv4"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsAndTags(v->Struct(*c.request)), c.findings) << c.name;
  }
}

// Like Network, leaves the rule texts empty. The date format is an integer, not a text, so the
// rule compares it as a number with 12 and 24.
std::shared_ptr<RecordView> DateTime(std::string_view time, std::string_view zone, bool automatic, std::string_view ntp,
                                     std::int64_t format) {
  return std::make_shared<RecordView>(RecordView{"DateTimeConfigRequest",
                                                 {{"Time", "", V::Text(time)},
                                                  {"Timezone", "", V::Text(zone)},
                                                  {"AutomaticDateTime", "", V::Bool(automatic)},
                                                  {"NTP", "", V::Text(ntp)},
                                                  {"DateFormat", "", V::Int(format)}}});
}

// This rule stops at its first failure, unlike the network rule. The zone comes first, then the
// date format, then the time, then NTP.
TEST(ServerRules, DateTimeRecordRule) {
  const auto v = Server();
  // One character more than "max=50" allows.
  const std::string ntp51(51, 'n');  // outlives the views below
  struct DtCase {
    std::string name;
    std::shared_ptr<RecordView> request;
    Pairs findings;
  };
  // Several rows hold more than one bad field to fix the order. In the first row zone, format,
  // time and NTP are all bad, yet only the zone is reported. Automatic mode wants an empty time
  // and an NTP name of 5 to 50 characters. Manual mode wants a time and lets NTP stay empty, but
  // checks its length once given. "manual without time" also has a short NTP name and still
  // reports just the time.
  const std::vector<DtCase> cases = {
      {"unknown zone stops the rule",
       DateTime("garbage", "Mars/Base", true, "x", 7),
       {{"timezone", "required,timeZone"}}},
      {"empty zone", DateTime("", "", false, "", 12), {{"timezone", "required,timeZone"}}},
      {"bad date format stops the rule",
       DateTime("garbage", "GMT", false, "x", 13),
       {{"dateFormat", "required,eq=12|eq=24"}}},
      {"zero date format", DateTime("", "GMT", true, "pool.ntp.org", 0), {{"dateFormat", "required,eq=12|eq=24"}}},
      {"automatic with NTP", DateTime("", "GMT", true, "pool.ntp.org", 24), {}},
      {"automatic with a time", DateTime("2021-03-04T10:20:30", "GMT", true, "pool.ntp.org", 24), {{"time", "empty"}}},
      {"automatic, NTP of four characters", DateTime("", "GMT", true, "ntp1", 12), {{"ntp", "required,min=5,max=50"}}},
      {"automatic, NTP of five characters", DateTime("", "GMT", true, "ntp.x", 12), {}},
      {"automatic, NTP of 51 characters", DateTime("", "GMT", true, ntp51, 12), {{"ntp", "required,min=5,max=50"}}},
      {"manual with time and no NTP", DateTime("2021-03-04T10:20:30", "Europe/London", false, "", 12), {}},
      {"manual with time and NTP", DateTime("2021-03-04T10:20:30", "Europe/London", false, "pool.ntp.org", 12), {}},
      {"manual, NTP too short",
       DateTime("2021-03-04T10:20:30", "GMT", false, "ntp", 12),
       {{"ntp", "omitempty,min=5,max=50"}}},
      {"manual without time", DateTime("", "GMT", false, "ntp", 12), {{"time", "required,timeFormat=RFC3339"}}},
      {"manual with zoned time",
       DateTime("2021-03-04T10:20:30Z", "GMT", false, "", 24),
       {{"time", "required,timeFormat=RFC3339"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsAndTags(v->Struct(*c.request)), c.findings) << c.name;
  }
}

// The mask 40 is above 31 and gives exactly one finding, which is then checked beyond its field
// and tag.
TEST(ServerRules, RecordRuleFindingsCarryPathAndValue) {
  const auto v = Server();
  // The request is a temporary that is gone after this statement. The finding can still be read
  // because it holds strings of its own.
  const auto found = v->Struct(*Network(false, "10.0.0.2", "40", "10.0.0.1", "8.8.8.8", "1.1.1.1"));
  ASSERT_NE(found, nullptr);
  // Must stop the test on a mismatch, as the next line reads the first element.
  ASSERT_EQ(found->items().size(), 1u);
  const auto& e = found->items()[0];
  EXPECT_EQ(e.name_path, "UpdateNetworkConfigRequest.subnetMask");
  EXPECT_EQ(e.value, "40");
  // A record rule reports the whole failed rule as its tag, here "max=31", so the parameter stays
  // empty. A failed field rule would split it into "max" and "31".
  EXPECT_EQ(e.param, "");
}

}  // namespace
}  // namespace kova::validator
