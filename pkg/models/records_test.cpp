/*
 * Pins how the records are written as JSON and as documents, how they read back, and what the
 * helpers and fixed lists beside them return. Json and Bson give the text of a record, Canon
 * brings an expected text into the same canonical form, and RoundTrip writes a record and reads it
 * again. Many checks compare whole texts, so key names, key order and number types all count.
 * Others look for single fragments, whose spacing must match the printer's.
 */
#include <gtest/gtest.h>

#include "pkg/models/models.h"

namespace kova::models {
namespace {

using dal::queries::Doc;

// Parses and prints the expected text again, so that spacing and number forms agree with Bson: a
// plain 2 becomes { "$numberInt" : "2" }. Bad JSON fails the test and gives an empty text.
std::string Canon(std::string_view json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

// ToBson returns an error that is null on success, hence the comparison with nullptr. The
// canonical form names the type of each number, so an int and a 64-bit integer do not compare
// equal.
template <class R>
std::string Bson(const R& r) {
  Doc d;
  EXPECT_EQ(rec::ToBson(r, d.get()), nullptr);
  return d.CanonicalJson();
}

// A failure is reported here and gives an empty text, so the caller's own comparison fails as well
// without reading a missing value.
template <class R>
std::string Json(const R& r) {
  auto t = rec::ToJson(r);
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

// The second record starts out default-built, so a field that is lost on the way keeps its default
// and shows up when the caller compares the two.
template <class R>
R RoundTrip(const R& r) {
  Doc d;
  EXPECT_EQ(rec::ToBson(r, d.get()), nullptr);
  R back;
  EXPECT_EQ(rec::FromBson(d.get(), back), nullptr);
  return back;
}

// How an unset time looks in a document: the milliseconds from 1970 back to 0001-01-01T00:00:00Z,
// the text that JSON shows for it.
constexpr const char* kZero = R"({"$date":{"$numberLong":"-62135596800000"}})";

// Sets members that JSON must not show, then checks that the document does hold them.
TEST(Device, JsonLeavesOutEmptiesAndStoredOnlyFields) {
  Device d;
  d.Port = "8080";
  d.Subscriptions = {{"user", "s1"}};
  d.InterfaceName = "eth0";
  d.APIKey = "k";
  // The empty id, ip, status and the like are missing because of omit_json. Subscriptions and the
  // interface name are missing although they are set, because they are never written to JSON.
  EXPECT_EQ(Json(d), R"({"port":"8080","createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z",)"
                     R"("namedConfig":null,"kovaServerIP":"","availability":"","apiKey":"k","isDefault":false})");
  auto redacted = rec::ToRedactedJson(d);
  ASSERT_TRUE(redacted.ok());
  // Looks for the key, not for the value "k", which also occurs inside other words.
  EXPECT_EQ(redacted->find("apiKey"), std::string::npos);
  d.ID = "d1";
  d.NamedConfig = DeviceNamedConfig{"t1", "night"};
  // Here empty texts are present as "", and both the device and its named configuration use "_id".
  EXPECT_EQ(Bson(d), Canon(std::string(R"({"_id":"d1","ip":"","port":"8080","status":"","deviceType":"",)"
                                       R"("serialNumber":"","deviceName":"","hardwareVersion":"","softwareVersion":"",)"
                                       R"("androidVersion":"","createdAt":)") +
                           kZero + R"(,"updatedAt":)" + kZero +
                           R"(,"namedConfig":{"_id":"t1","name":"night"},"subscriptions":{"user":"s1"},)"
                           R"("kovaServerIP":"","interfaceName":"eth0","availability":"","apiKey":"k",)"
                           R"("isDefault":false,"lastKnownTransactionTimestamp":)" +
                           kZero + "}"));
  EXPECT_TRUE(rec::Equal(RoundTrip(d), d));
  EXPECT_TRUE(d.IsExist());
  EXPECT_FALSE(Device{}.IsExist());
}

// Parts compare as numbers, so 1.10.0 is above 1.2.0, and missing parts count as 0, so 1.2 meets
// 1.2.0. A leading v and build data after + do not matter. In these rows a pre-release meets only
// a pre-release of the same three numbers: 1.2.0-rc2 meets 1.2.0-rc1, but 1.3.0-rc1 does not, nor
// does 1.3.0-beta meet 1.2.0. A text that does not parse, on either side, gives false.
TEST(Device, IsCapable) {
  struct Case {
    const char* have;
    const char* need;
    bool want;
  } cases[] = {
      {"1.2.0", "1.2.0", true},
      {"1.1.9", "1.2.0", false},
      {"1.10.0", "1.2.0", true},
      {"v1.3", "1.2.0", true},
      {"", "1.2.0", false},
      {"abc", "1.2.0", false},
      {"1.3.0-beta", "1.2.0", false},
      {"1.2", "1.2.0", true},
      {"1.2.0+build7", "1.2.0", true},
      {"1.2.0-rc2", "1.2.0-rc1", true},
      {"1.2.0-rc1", "1.2.0-rc2", false},
      {"1.3.0-rc1", "1.2.0-rc1", false},
      {"1.2.0", "1.2.0-rc1", true},
      {"1.2.0", "bad", false},
      {"1.2.0 ", "1.2.0", false},
      {"1..2", "1.0", false},
      {"1.2.", "1.0", false},
      {"2", "1.9.9", true},
      {"1.2.0rc1", "1.2.0-rc1", true},
  };
  for (const auto& c : cases) {
    Device d;
    d.SoftwareVersion = c.have;
    EXPECT_EQ(d.IsCapable(c.need), c.want) << c.have << " >= " << c.need;
  }
}

TEST(SystemSetting, SecretsAndStoredOnlyParts) {
  SystemSetting s;
  s.CompanyName = "Acme";
  s.ReplicaPassword = "enc";
  s.Inner.ResetPasswordToken = "tok";
  s.Inner.PKI.PrivateKey = {'k'};
  s.WiegandOutSettings.FormatID = "w1";
  // The largest unsigned value, which no signed 64-bit integer can hold, shows how the two forms
  // treat it: unsigned in JSON, -1 in the document.
  s.WiegandOutSettings.NotIdentified.CardID = UINT64_MAX;
  auto json = Json(s);
  // The quotes belong to the search, so "id" does not match the end of a key such as "formatID".
  for (const char* key : {"\"pki\"", "\"interfaceDescriptions\"", "\"migrations\"", "\"id\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
  // The key has a capital ID in JSON and is "formatId" in the document, as the list further down
  // shows.
  EXPECT_NE(json.find(R"("formatID":"w1","defaultFacilityCode":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("notIdentified":{"action":"","cardID":18446744073709551615,"facilityCode":0,)"
                      R"("appendedByte":0})"),
            std::string::npos)
      << json;
  auto redacted = rec::ToRedactedJson(s);
  ASSERT_TRUE(redacted.ok());
  // Searched without quotes, so a longer key that contains one of these words would fail too.
  for (const char* key : {"passphrase", "replicaPassword", "resetPasswordToken"}) {
    EXPECT_EQ(redacted->find(key), std::string::npos) << key;
  }

  Doc d;
  ASSERT_EQ(rec::ToBson(s, d.get()), nullptr);
  // The relaxed form prints a 64-bit integer as a plain number, so the fragments below can say -1
  // without a type.
  auto doc = d.RelaxedJson();
  EXPECT_EQ(doc.find("passphrase"), std::string::npos) << "an empty legacy passphrase is never written";
  for (const char* key :
       {R"("formatId" : "w1")", R"("cardId" : -1)", R"("pki" : { "caPublicKey" : null)",
        R"("interfaceDescriptions" : null)", R"("migrations" : { "generateWiegandSettings")",
        R"("supportedTimezones" : null)", R"("userDefined5" : { "name" : "", "isEnabled" : false })"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key << " in " << doc;
  }
  // A document from before still has a passphrase, and reading must pick it up although an empty
  // one is not written.
  auto legacy = Doc::FromJson(R"({"_id":"s","passphrase":"old"})");
  ASSERT_TRUE(legacy.ok());
  SystemSetting read;
  ASSERT_EQ(rec::FromBson(legacy->get(), read), nullptr);
  EXPECT_EQ(read.Passphrase, "old");
  // The stored -1 turns back into the largest unsigned value, so no bit is lost.
  EXPECT_EQ(RoundTrip(s).WiegandOutSettings.NotIdentified.CardID, UINT64_MAX);
}

// Addresses are stored as binary, not as text or as lists of numbers: the four bytes 10, 0, 0, 1
// make one base64 value and 0xaa, 0xbb another.
TEST(SystemSetting, InterfaceDescriptionsKeepTheirBytes) {
  InterfaceDescription i{{10, 0, 0, 1}, NetInterface{2, 1500, "eth0", {0xaa, 0xbb}, 19}};
  EXPECT_EQ(Bson(i), Canon(R"({"ip":{"$binary":{"base64":"CgAAAQ==","subType":"00"}},"iface":{"index":2,)"
                           R"("mtu":1500,"name":"eth0","hardwareaddr":{"$binary":{"base64":"qrs=","subType":"00"}},)"
                           R"("flags":19}})"));
}

// The id, cookie and user id vanish from JSON when empty, while the time stays even when unset.
TEST(Session, CreatedAtAlwaysWritten) {
  EXPECT_EQ(Json(Session{}), R"({"createdAt":"0001-01-01T00:00:00Z"})");
  Session s{"s1", "c", "u1", {}};
  EXPECT_EQ(Json(s), R"({"id":"s1","cookie":"c","userId":"u1","createdAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Bson(s), Canon(std::string(R"({"_id":"s1","cookie":"c","userId":"u1","createdAt":)") + kZero + "}"));
}

// JSON shows absent parts as null. The document leaves them out, except for wiegandInInfo and
// details, which stay as null.
TEST(AuditLog, AbsentPartsLeftOutOfTheDocumentOnly) {
  AuditLog a;
  a.ID = "a1";
  EXPECT_EQ(Bson(a),
            Canon(std::string(R"({"_id":"a1","wiegandInInfo":null,"createdAt":)") + kZero + R"(,"details":null})"));
  EXPECT_EQ(Json(a), R"({"id":"a1","deviceInfo":null,"operatorInfo":null,"userInfo":null,"wiegandInInfo":null,)"
                     R"("auditAction":null,"alarmType":null,"result":null,"createdAt":"0001-01-01T00:00:00Z",)"
                     R"("details":null})");
  // The device, operator and alarm parts stay unset, so the document expected below has no keys
  // for them.
  a.UserInfo = AuditLogUserInfo{"u1", "john", "J", "D"};
  a.AuditAction = AuditAction("add_user");
  a.Result = Result("success");
  a.Details = AuditLogDetails{{{"firstName", rec::Any("J")}}, {}};
  EXPECT_EQ(Bson(a), Canon(std::string(R"({"_id":"a1","userInfo":{"id":"u1","userId":"john","firstName":"J",)"
                                       R"("lastName":"D"},"wiegandInInfo":null,"auditAction":"add_user",)"
                                       R"("result":"success","createdAt":)") +
                           kZero + R"(,"details":{"currentValue":{"firstName":"J"},"oldValue":null}})"));
  EXPECT_TRUE(rec::Equal(RoundTrip(a), a));
  // &* turns the optional into the pointer that String takes; the line below needs its cast to
  // pick one of the overloads.
  EXPECT_EQ(String(&*a.AuditAction), "add_user");
  EXPECT_EQ(String(static_cast<const AlarmType*>(nullptr)), "");
}

// The canonical form shows that the id is a 64-bit integer and that a score of 0 is still a
// double, "0.0".
TEST(TransactionLog, KeysAndTypes) {
  TransactionLog t;
  t.ID = "t1";
  t.TransactionID = -5;
  t.IrisScore = 0.5;
  auto doc = Bson(t);
  for (const char* key :
       {R"("transactionId" : { "$numberLong" : "-5" })", R"("IrisScore" : { "$numberDouble" : "0.5" })",
        R"("FaceScore" : { "$numberDouble" : "0.0" })", R"("deviceSn" : "")", R"("ipd")"}) {
    EXPECT_NE(doc.find(key), std::string::npos) << key << " in " << doc;
  }
  // Reading must skip the unknown key and go on to the card id behind it.
  auto extra = Doc::FromJson(R"({"_id":"t2","unknown":1,"cardId":"c"})");
  ASSERT_TRUE(extra.ok());
  TransactionLog read;
  ASSERT_EQ(rec::FromBson(extra->get(), read), nullptr);
  EXPECT_EQ(read.CardID, "c");
}

// EventType{9} is a legal value because the enum has a fixed underlying type, though it has no
// name.
TEST(EventLog, NamesAndDocument) {
  struct Case {
    EventType type;
    const char* name;
  } cases[] = {{UserCreate, "user_create"},
               {UserUpdate, "user_update"},
               {UserDelete, "user_delete"},
               {GlobalWiegandConfigUpdateSend, "undefined"},
               {EventType{9}, "undefined"}};
  for (const auto& c : cases) {
    EventLog e;
    e.Event.Type = c.type;
    EXPECT_EQ(e.String(), c.name);
  }
  // The payload is the two bytes of the text {}, which come out as "e30=" in both forms.
  EventLog e{"e1", "d1", Event{GlobalWiegandConfigUpdateSend, {'{', '}'}}, {}};
  EXPECT_EQ(errors::Text(e.Error()), "event type { 4 } is { undefined }");
  EXPECT_FALSE(e.IsEmpty());
  // The text has no "sequence" or "sent", since both are at their defaults; the check at the end
  // sets the sequence to 7 and finds its key.
  EXPECT_EQ(Bson(e), Canon(std::string(R"({"_id":"e1","deviceID":"d1","event":{"type":4,)"
                                       R"("payload":{"$binary":{"base64":"e30=","subType":"00"}}},"createdAt":)") +
                           kZero + "}"));
  EXPECT_EQ(Json(e), R"({"id":"e1","deviceID":"d1","event":{"type":4,"payload":"e30="},)"
                     R"("createdAt":"0001-01-01T00:00:00Z"})");
  e.Sequence = 7;
  EXPECT_NE(Bson(e).find(R"("sequence" : { "$numberLong" : "7" })"), std::string::npos) << Bson(e);
}

// The key is "dateformat" in JSON and "dateFormat" in the document.
TEST(ConfigTemplate, DateFormatKeysDiffer) {
  DeviceConfigTemplate t;
  t.DateTimeConfig.DateFormat = 2;
  t.WiegandConfig.WiegandInFormatIDs = {"w1"};
  EXPECT_NE(Json(t).find(R"("dateTime":{"timezone":"","automaticDateTime":false,"ntp":"","dateformat":2})"),
            std::string::npos);
  auto doc = Bson(t);
  // The date format is an int and is stored as $numberInt, while the brightness below has 64 bits
  // and is stored as $numberLong.
  EXPECT_NE(doc.find(R"("dateFormat" : { "$numberInt" : "2" })"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("display" : { "displayBrightness" : { "$numberLong" : "0" } })"), std::string::npos) << doc;
  EXPECT_TRUE(rec::Equal(RoundTrip(t), t));
}

// Uses two masks with the top bit set, which turn negative in the document and must come back as
// they were.
TEST(WiegandInSettings, CardKeysDifferAndParityMaskKeepsItsBits) {
  WiegandInSettings w;
  w.ID = "w1";
  w.CardIDStart = 1;
  w.CardIDLen = 24;
  // 1ull << 63 has the top bit alone and is stored as the lowest signed value; UINT64_MAX has all
  // 64 bits set.
  w.ParityChecks = {Parity{"even", 0, 1, 12, UINT64_MAX}, Parity{"odd", 25, 13, 24, 1ull << 63}};
  auto json = Json(w);
  EXPECT_NE(json.find(R"("cardIDStart":1,"cardIDLen":24)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("parityMask":18446744073709551615)"), std::string::npos) << json;
  auto doc = Bson(w);
  EXPECT_NE(doc.find(R"("cardIdStart" : { "$numberLong" : "1" }, "cardIdLen")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("parityMask" : { "$numberLong" : "-9223372036854775808" })"), std::string::npos) << doc;
  auto back = RoundTrip(w);
  EXPECT_EQ(back.ParityChecks[0].ParityMask, UINT64_MAX);
  EXPECT_EQ(back.ParityChecks[1].ParityMask, 1ull << 63);
  // Reads the JSON as well, where the mask stands as 18446744073709551615 and must not be cut to a
  // signed number.
  WiegandInSettings fromJson;
  ASSERT_EQ(rec::FromJson(json, fromJson), nullptr);
  EXPECT_TRUE(rec::Equal(fromJson, w));
}

// The event has the shape of a MongoDB change stream entry for an update. Nested keys land in
// nested members: ns.coll in NameSpace.Collection and documentKey._id in Document.ID.
TEST(StreamDoc, ReadsAChangeEvent) {
  auto ev =
      Doc::FromJson(R"({"_id":{"_data":"826"},"operationType":"update","clusterTime":{"$timestamp":{"t":1,"i":2}},)"
                    R"("ns":{"db":"kova","coll":"users"},"documentKey":{"_id":"u1"},)"
                    R"("updateDescription":{"updatedFields":{"firstName":"J"},"removedFields":["title"]}})");
  ASSERT_TRUE(ev.ok());
  StreamDoc s;
  ASSERT_EQ(rec::FromBson(ev->get(), s), nullptr);
  EXPECT_EQ(s.Data.ID, "826");
  EXPECT_EQ(s.OperationType, OpUpdate);
  EXPECT_EQ(s.NameSpace.Collection, "users");
  EXPECT_EQ(s.Document.ID, "u1");
  EXPECT_EQ(s.UpdateDescription.RemovedFields, std::vector<std::string>{"title"});
  // The changed fields are kept as raw data. The event has no full document, so that member stays
  // empty without an error.
  EXPECT_FALSE(s.UpdateDescription.UpdateFields.data.empty());
  EXPECT_TRUE(s.FullDocument.data.empty());
}

TEST(Lists, IDsAndDocumentsInOrder) {
  Users users{User{}, User{}};
  users[0].ID = "a";
  users[1].ID = "b";
  EXPECT_EQ(IDs(users), (std::vector<std::string>{"a", "b"}));
  auto docs = MongoDoc(users);
  ASSERT_TRUE(docs.ok());
  // Stops the test before the second document is read if the list is too short.
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_NE((*docs)[1].RelaxedJson().find(R"("_id" : "b")"), std::string::npos);
  EXPECT_TRUE(IDs(WiegandInSettingsPlural{}).empty());
  Device d;
  EXPECT_FALSE(ResourceRef<Device>(&d).IsNil());
  // A null pointer can still carry its type, so a missing record is reported as nil and not as
  // some other kind.
  EXPECT_TRUE(ResourceRef<User>(nullptr).IsNil());
}

TEST(Vocabulary, FixedLists) {
  const auto& zones = SupportedTimezones();
  ASSERT_EQ(zones.size(), 86u);
  // In a sorted list equal names stand side by side, so this check and the neighbour check after
  // it together rule out duplicates.
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
  EXPECT_EQ(std::adjacent_find(zones.begin(), zones.end()), zones.end());
  EXPECT_EQ(zones.front(), "Africa/Brazzaville");
  EXPECT_EQ(zones.back(), "Pacific/Tongatapu");
  auto gmt = std::find(zones.begin(), zones.end(), "GMT");
  // Must hold before the neighbours of GMT are read, since stepping past the end would be
  // undefined.
  ASSERT_NE(gmt, zones.end());
  EXPECT_EQ(*(gmt - 1), "Europe/Sarajevo");
  EXPECT_EQ(*(gmt + 1), "Pacific/Auckland");
  // The same address means that the function hands out one lasting list and does not build a new
  // one for each call.
  EXPECT_EQ(&SupportedTimezones(), &zones);

  ASSERT_EQ(AllAuditActions().size(), 24u);
  EXPECT_EQ(AllAuditActions().front(), "add_device");
  EXPECT_EQ(AllAuditActions().back(), "modify_wiegand_out");
  ASSERT_EQ(SupportedLanguages().size(), 10u);
  EXPECT_EQ(Json(SupportedLanguages()[5]), R"({"humanName":"한국어","shortName":"ko","frontEndPrefix":"ko_kr"})");
  EXPECT_EQ(SupportedLanguages()[9].FrontEndPrefix, "ar_ar");
}

// An empty user id is dropped from the JSON, and the document has no keys at all, not even for the
// device id that is set.
TEST(Capture, JsonOnly) {
  OnCaptureBiometrics c{"", "d1"};
  EXPECT_EQ(Json(c), R"({"deviceID":"d1"})");
  EXPECT_EQ(Bson(c), Canon("{}"));
}

}  // namespace
}  // namespace kova::models
