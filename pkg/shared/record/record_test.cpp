#include "pkg/shared/record/record.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace kova::shared::record {
namespace {

using namespace std::chrono;

struct AuditAction : std::string {
  using std::string::string;
};

enum class EventType : std::uint8_t { None = 0, UserCreate = 1, UserUpdate = 2 };

struct Card {
  std::optional<std::string> FormatID;
  std::optional<std::uint64_t> CardID;
  std::string WiegandData;
  static constexpr auto fields =
      Fields(F<&Card::FormatID>("formatID").bson("formatid"), F<&Card::CardID>("cardID").bson("cardid"),
             F<&Card::WiegandData>("wiegandData").bson("wieganddata").omit_json());
};

struct Secret {
  std::string Login;
  std::string Password;
  static constexpr auto fields = Fields(F<&Secret::Login>("login"), F<&Secret::Password>("password").secret());
};

// Every field kind once.
struct Everything {
  std::string ID;
  bool Flag = false;
  std::int32_t Small = 0;
  std::int64_t Big = 0;
  std::uint64_t Unsigned = 0;
  std::uint8_t Byte = 0;
  double Ratio = 0;
  Time At;
  Bytes Blob;
  std::optional<std::string> MaybeText;
  std::optional<Card> MaybeCard;
  std::vector<Card> Cards;
  std::vector<std::string> Names;
  std::map<std::string, std::string> Labels;
  Card Main;
  AuditAction Action;
  EventType Type = EventType::None;
  Any Extra;
  Secret Auth;
  std::string JsonOnly;
  std::string BsonOnly;
  static constexpr auto fields =
      Fields(F<&Everything::ID>("id").bson("_id"), F<&Everything::Flag>("flag"), F<&Everything::Small>("small"),
             F<&Everything::Big>("big"), F<&Everything::Unsigned>("unsigned"), F<&Everything::Byte>("byte"),
             F<&Everything::Ratio>("ratio"), F<&Everything::At>("at"), F<&Everything::Blob>("blob"),
             F<&Everything::MaybeText>("maybeText"), F<&Everything::MaybeCard>("maybeCard"),
             F<&Everything::Cards>("cards").nullable(), F<&Everything::Names>("names"),
             F<&Everything::Labels>("labels"), F<&Everything::Main>("main"), F<&Everything::Action>("action"),
             F<&Everything::Type>("type"), F<&Everything::Extra>("extra"), F<&Everything::Auth>("auth"),
             F<&Everything::JsonOnly>("jsonOnly").no_bson(), F<&Everything::BsonOnly>("bsonOnly").no_json());
};

Time At(sys_days d, nanoseconds since_midnight = {}) {
  return Time(duration_cast<Time::duration>(d.time_since_epoch() + since_midnight));
}

Everything Full() {
  Everything e;
  e.ID = "c0ffee";
  e.Flag = true;
  e.Small = -7;
  e.Big = 1LL << 40;
  e.Unsigned = std::numeric_limits<std::uint64_t>::max();
  e.Byte = 200;
  e.Ratio = 0.25;
  e.At = At(2021y / 3 / 4, 10h + 20min + 30s + 125ms);
  e.Blob = {0, 1, 2, 255};
  e.MaybeText = "";
  e.MaybeCard = Card{"f1", 12, ""};
  e.Cards = {Card{std::nullopt, 1, "w1"}, Card{"f2", std::nullopt, ""}};
  e.Names = {"a", "b"};
  e.Labels = {{"k1", "v1"}, {"k2", "v2"}};
  e.Main = Card{"m", 3, "wd"};
  e.Action = "add_user";
  e.Type = EventType::UserUpdate;
  e.Extra = Any::Object({{"n", Any(1)}, {"list", Any::Array({Any(true), Any(nullptr), Any("x")})}});
  e.Auth = Secret{"admin", "hash"};
  e.JsonOnly = "j";
  e.BsonOnly = "b";
  return e;
}

constexpr std::string_view kFullJson =
    R"({"id":"c0ffee","flag":true,"small":-7,"big":1099511627776,"unsigned":18446744073709551615,"byte":200,)"
    R"("ratio":0.25,"at":"2021-03-04T10:20:30.125Z","blob":"AAEC/w==","maybeText":"",)"
    R"("maybeCard":{"formatID":"f1","cardID":12},"cards":[{"formatID":null,"cardID":1,"wiegandData":"w1"},)"
    R"({"formatID":"f2","cardID":null}],"names":["a","b"],"labels":{"k1":"v1","k2":"v2"},)"
    R"("main":{"formatID":"m","cardID":3,"wiegandData":"wd"},"action":"add_user","type":2,)"
    R"("extra":{"n":1,"list":[true,null,"x"]},"auth":{"login":"admin","password":"hash"},"jsonOnly":"j"})";

struct BsonDocument {
  bson_t doc = BSON_INITIALIZER;
  ~BsonDocument() { bson_destroy(&doc); }
};

TEST(Json, EveryKindRoundTrips) {
  auto text = ToJson(Full());
  ASSERT_TRUE(text.ok()) << errors::Text(text.err());
  EXPECT_EQ(*text, kFullJson);

  Everything back;
  ASSERT_EQ(FromJson(*text, back), nullptr);
  Everything want = Full();
  want.BsonOnly.clear();
  EXPECT_TRUE(Equal(back, want));
}

TEST(Json, EmptyRecordWritesZeroValues) {
  auto text = ToJson(Everything{});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"id":"","flag":false,"small":0,"big":0,"unsigned":0,"byte":0,"ratio":0,"at":"0001-01-01T00:00:00Z",)"
            R"("blob":"","maybeText":null,"maybeCard":null,"cards":null,"names":[],"labels":{},)"
            R"("main":{"formatID":null,"cardID":null},"action":"","type":0,"extra":null,)"
            R"("auth":{"login":"","password":""},"jsonOnly":""})");
}

TEST(Bson, EveryKindRoundTrips) {
  BsonDocument d;
  ASSERT_EQ(ToBson(Full(), &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  Everything want = Full();
  want.JsonOnly.clear();
  EXPECT_TRUE(Equal(back, want));
}

TEST(Bson, StoredTypes) {
  Everything e = Full();
  e.At = Time{};
  e.Cards.clear();
  e.MaybeText.reset();
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  struct Case {
    const char* key;
    bson_type_t type;
  };
  for (const auto& c : std::vector<Case>{{"_id", BSON_TYPE_UTF8},
                                         {"small", BSON_TYPE_INT32},
                                         {"big", BSON_TYPE_INT64},
                                         {"unsigned", BSON_TYPE_INT64},
                                         {"byte", BSON_TYPE_INT32},
                                         {"type", BSON_TYPE_INT32},
                                         {"ratio", BSON_TYPE_DOUBLE},
                                         {"at", BSON_TYPE_DATE_TIME},
                                         {"blob", BSON_TYPE_BINARY},
                                         {"maybeText", BSON_TYPE_NULL},
                                         {"cards", BSON_TYPE_NULL},
                                         {"names", BSON_TYPE_ARRAY},
                                         {"main", BSON_TYPE_DOCUMENT},
                                         {"extra", BSON_TYPE_DOCUMENT},
                                         {"bsonOnly", BSON_TYPE_UTF8}}) {
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, c.key)) << c.key;
    EXPECT_EQ(bson_iter_type(&it), c.type) << c.key;
  }
  bson_iter_t it;
  EXPECT_FALSE(bson_iter_init_find(&it, &d.doc, "jsonOnly"));
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "unsigned"));
  EXPECT_EQ(bson_iter_int64(&it), -1);
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "at"));
  EXPECT_EQ(bson_iter_date_time(&it), -62135596800000);
  ASSERT_TRUE(bson_iter_init_find(&it, &d.doc, "main"));
  bson_iter_t inner;
  ASSERT_TRUE(bson_iter_recurse(&it, &inner));
  ASSERT_TRUE(bson_iter_find(&inner, "wieganddata"));
}

TEST(Bson, TimesKeepMilliseconds) {
  Everything e;
  e.At = At(1969y / 12 / 31, 23h + 59min + 59s + 999ms + 999us);
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back.At, At(1969y / 12 / 31, 23h + 59min + 59s + 999ms));
  EXPECT_EQ(*ToJson(back.At), R"("1969-12-31T23:59:59.999Z")");
}

TEST(Bson, ReadsOtherNumberAndIdForms) {
  BsonDocument d;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1e2d3c4b5a697887960504");
  BSON_APPEND_OID(&d.doc, "_id", &oid);
  BSON_APPEND_INT32(&d.doc, "big", 5);
  BSON_APPEND_DOUBLE(&d.doc, "small", 4.0);
  BSON_APPEND_INT64(&d.doc, "ratio", 3);
  BSON_APPEND_UTF8(&d.doc, "FLAG", "not a bool");
  Everything e;
  auto err = FromBson(&d.doc, e);
  EXPECT_EQ(e.ID, "5f1e2d3c4b5a697887960504");
  EXPECT_EQ(e.Big, 5);
  EXPECT_EQ(e.Small, 4);
  EXPECT_EQ(e.Ratio, 3.0);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "bson: cannot decode string into field Everything.flag of type bool");
}

TEST(Json, Escaping) {
  struct Case {
    std::string in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{
           {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
           {"back\\slash\n\r\t\b\f", R"("back\\slash\n\r\t\b\f")"},
           {std::string("nul\0\x1f", 5), R"("nul\u0000\u001f")"},
           {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
           {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
           {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
           {"", R"("")"},
       }) {
    auto text = ToJson(c.in);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.out) << c.in;
    std::string back;
    if (c.in.find('\xff') == std::string::npos && c.in.find('\xed') == std::string::npos) {
      ASSERT_EQ(FromJson(*text, back), nullptr) << *text;
      EXPECT_EQ(back, c.in);
    }
  }
  std::map<std::string, int> keys = {{"a\"<b", 1}};
  EXPECT_EQ(*ToJson(keys), R"({"a\"\u003cb":1})");
}

TEST(Json, Numbers) {
  struct Case {
    double in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {1.5, "1.5"},
                                         {-100, "-100"},
                                         {0.1, "0.1"},
                                         {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"},
                                         {0.000001, "0.000001"},
                                         {1e-7, "1e-7"},
                                         {1.5e-10, "1.5e-10"},
                                         {123456789.125, "123456789.125"}}) {
    EXPECT_EQ(*ToJson(c.in), c.out) << c.in;
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto text = ToJson(bad);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(errors::Text(text.err()).find("json: unsupported value"), std::string::npos);
  }
}

TEST(Time, Format) {
  struct Case {
    Time in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{{Time{}, "0001-01-01T00:00:00Z"},
                                         {At(2021y / 3 / 4, 10h + 20min + 30s), "2021-03-04T10:20:30Z"},
                                         {At(2021y / 3 / 4, 500ms), "2021-03-04T00:00:00.5Z"},
                                         {At(2021y / 3 / 4, 120us), "2021-03-04T00:00:00.00012Z"},
                                         {At(2021y / 3 / 4, 1ns), "2021-03-04T00:00:00.000000001Z"},
                                         {At(1900y / 2 / 28, 23h), "1900-02-28T23:00:00Z"}}) {
    EXPECT_EQ(FormatTime(c.in), c.out);
  }
}

TEST(Time, Parse) {
  struct Case {
    std::string_view in;
    std::optional<Time> out;  // none: fails
  };
  auto base = At(2021y / 3 / 4, 10h + 20min + 30s);
  for (const auto& c : std::vector<Case>{{"2021-03-04T10:20:30Z", base},
                                         {"2021-03-04T10:20:30.125Z", base + 125ms},
                                         {"2021-03-04T12:20:30+02:00", base},
                                         {"2021-03-04T05:50:30.5-04:30", base + 500ms},
                                         {"2021-03-04T10:20:30.1234567891Z", base + 123456789ns},
                                         {"0001-01-01T00:00:00Z", Time{}},
                                         {"0001-01-01T01:00:00+01:00", Time{}},
                                         {"2021-03-04T10:20:30", std::nullopt},
                                         {"2021-03-04 10:20:30Z", std::nullopt},
                                         {"2021-02-30T10:20:30Z", std::nullopt},
                                         {"2021-03-04T24:00:00Z", std::nullopt},
                                         {"2021-03-04T10:20:30.Z", std::nullopt},
                                         {"2021-03-04T10:20:30+0200", std::nullopt},
                                         {"2021-03-04T10:20:30Zjunk", std::nullopt},
                                         {"1500-01-01T00:00:00Z", std::nullopt},
                                         {"", std::nullopt}}) {
    auto t = ParseTime(c.in);
    ASSERT_EQ(t.ok(), c.out.has_value()) << c.in;
    if (c.out) {
      EXPECT_EQ(*t, *c.out) << c.in;
    }
  }
}

TEST(Base64, EncodeDecode) {
  struct Case {
    Bytes in;
    std::string_view out;
  };
  for (const auto& c : std::vector<Case>{
           {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff, 0xbf}, "+/+/"}}) {
    EXPECT_EQ(EncodeBase64(c.in.data(), c.in.size()), c.out);
    auto back = DecodeBase64(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

struct Keys {
  std::string Lower;
  std::string Upper;
  std::string Other;
  static constexpr auto fields = Fields(F<&Keys::Lower>("id"), F<&Keys::Upper>("ID"), F<&Keys::Other>("userName"));
};

TEST(Decode, KeysMatchWithoutCaseExactFirst) {
  struct Case {
    std::string_view json;
    Keys want;
  };
  for (const auto& c : std::vector<Case>{{R"({"ID":"x"})", {"", "x", ""}},
                                         {R"({"id":"x"})", {"x", "", ""}},
                                         {R"({"Id":"x"})", {"x", "", ""}},
                                         {R"({"USERNAME":"u","unknown":5})", {"", "", "u"}},
                                         {R"({"userName":"a","username":"b"})", {"", "", "b"}}}) {
    Keys k;
    ASSERT_EQ(FromJson(c.json, k), nullptr) << c.json;
    EXPECT_TRUE(Equal(k, c.want)) << c.json << " -> " << *ToJson(k);
  }
}

struct Target {
  std::string Name = "name";
  std::int64_t Count = 5;
  Time At = Time{} + hours(1);
  std::optional<std::string> Maybe = "m";
  std::vector<Card> Cards = {Card{"f1", 1, "w1"}, Card{"f2", 2, "w2"}};
  std::map<std::string, std::int64_t> Counts = {{"a", 1}, {"b", 2}};
  Card Main = Card{"mf", 9, "mw"};
  Bytes Blob = {1, 2};
  Any Extra = Any(3);
  static constexpr auto fields =
      Fields(F<&Target::Name>("name"), F<&Target::Count>("count"), F<&Target::At>("at"), F<&Target::Maybe>("maybe"),
             F<&Target::Cards>("cards"), F<&Target::Counts>("counts"), F<&Target::Main>("main"),
             F<&Target::Blob>("blob"), F<&Target::Extra>("extra"));
};

TEST(Decode, OverlayRules) {
  struct Case {
    const char* what;
    std::string_view json;
    std::function<void(Target&)> change;  // applied to a default Target to make the expected one
  };
  const std::vector<Case> cases = {
      {"absent keys keep everything", R"({})", [](Target&) {}},
      {"null keeps a text", R"({"name":null})", [](Target&) {}},
      {"null keeps a number and a time", R"({"count":null,"at":null})", [](Target&) {}},
      {"null keeps a record", R"({"main":null})", [](Target&) {}},
      {"null resets an optional", R"({"maybe":null})", [](Target& t) { t.Maybe.reset(); }},
      {"null empties a list", R"({"cards":null})", [](Target& t) { t.Cards.clear(); }},
      {"null empties a map", R"({"counts":null})", [](Target& t) { t.Counts.clear(); }},
      {"null empties bytes", R"({"blob":null})", [](Target& t) { t.Blob.clear(); }},
      {"null clears any", R"({"extra":null})", [](Target& t) { t.Extra = Any(); }},
      {"a record is read onto the existing one", R"({"main":{"cardID":4}})", [](Target& t) { t.Main.CardID = 4; }},
      {"a shorter list keeps leading elements and merges them", R"({"cards":[{"cardID":7}]})",
       [](Target& t) {
         t.Cards.resize(1);
         t.Cards[0].CardID = 7;
       }},
      {"a longer list adds fresh elements", R"({"cards":[{},{},{"formatID":"f3"}]})",
       [](Target& t) {
         t.Cards.push_back(Card{"f3", std::nullopt, ""});
       }},
      {"an empty list empties", R"({"cards":[]})", [](Target& t) { t.Cards.clear(); }},
      {"a map gains and overwrites entries", R"({"counts":{"b":20,"c":3}})",
       [](Target& t) {
         t.Counts["b"] = 20;
         t.Counts["c"] = 3;
       }},
      {"values replace",
       R"({"name":"n2","count":-1,"at":"2021-03-04T00:00:00Z","maybe":"x","blob":"AA==","extra":[1]})",
       [](Target& t) {
         t.Name = "n2";
         t.Count = -1;
         t.At = At(2021y / 3 / 4);
         t.Maybe = "x";
         t.Blob = {0};
         t.Extra = Any::Array({Any(1)});
       }},
  };
  for (const auto& c : cases) {
    Target got;
    ASSERT_EQ(FromJson(c.json, got), nullptr) << c.what;
    Target want;
    c.change(want);
    EXPECT_TRUE(Equal(got, want)) << c.what << ": " << *ToJson(got);
  }
}

TEST(Decode, OptionalRecordIsCreatedAndMerged) {
  Everything e;
  ASSERT_EQ(FromJson(R"({"maybeCard":{"cardID":3}})", e), nullptr);
  ASSERT_TRUE(e.MaybeCard.has_value());
  EXPECT_EQ(e.MaybeCard->CardID, 3u);
  ASSERT_EQ(FromJson(R"({"maybeCard":{"formatID":"f"}})", e), nullptr);
  EXPECT_EQ(e.MaybeCard->CardID, 3u);
  EXPECT_EQ(e.MaybeCard->FormatID, "f");
}

TEST(Decode, IntegerRanges) {
  struct Case {
    std::string_view json;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{R"({"unsigned":18446744073709551615})", true},
                                         {R"({"unsigned":18446744073709551616})", false},
                                         {R"({"unsigned":-1})", false},
                                         {R"({"big":-9223372036854775808})", true},
                                         {R"({"big":9223372036854775808})", false},
                                         {R"({"small":2147483648})", false},
                                         {R"({"byte":255})", true},
                                         {R"({"byte":256})", false},
                                         {R"({"big":1.5})", false},
                                         {R"({"big":1e3})", false},
                                         {R"({"ratio":3})", true},
                                         {R"({"type":1})", true}}) {
    Everything e;
    EXPECT_EQ(FromJson(c.json, e) == nullptr, c.ok) << c.json;
  }
  Everything e;
  ASSERT_EQ(FromJson(R"({"unsigned":18446744073709551615,"big":-9223372036854775808})", e), nullptr);
  EXPECT_EQ(e.Unsigned, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.Big, std::numeric_limits<std::int64_t>::min());
  BsonDocument d;
  ASSERT_EQ(ToBson(e, &d.doc), nullptr);
  Everything back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back.Unsigned, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(back.Big, std::numeric_limits<std::int64_t>::min());
}

TEST(Decode, WrongKindFailsAfterSettingTheRest) {
  Everything e;
  auto err = FromJson(R"({"id":"x","small":"seven","names":["a",2,"c"],"main":{"cardID":true},"flag":true})", e);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(errors::Text(err), "json: cannot unmarshal string into field Everything.small of type int32");
  EXPECT_EQ(e.ID, "x");
  EXPECT_TRUE(e.Flag);
  EXPECT_EQ(e.Names, (std::vector<std::string>{"a", "", "c"}));

  struct Case {
    std::string_view json, text;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"main":{"cardID":"1"}})", "json: cannot unmarshal string into field Card.cardID of type uint64"},
           {R"({"cards":{}})", "json: cannot unmarshal object into field Everything.cards of type list"},
           {R"({"at":"yesterday"})",
            "json: bad time for field Everything.at: parsing time \"yesterday\": not an RFC 3339 time"},
           {R"({"blob":"***"})",
            "json: bad bytes for field Everything.blob: illegal base64 data: length not a multiple of 4"},
           {R"([1])", "json: cannot unmarshal array into value of type Everything"}}) {
    Everything x;
    EXPECT_EQ(errors::Text(FromJson(c.json, x)), c.text) << c.json;
  }
}

struct Bounded {
  std::vector<std::string> IDs;
  List<std::string> Tags;
  static constexpr auto fields = Fields(F<&Bounded::IDs>("ids").max_items(3), F<&Bounded::Tags>("tags").max_items(2));
};

TEST(Decode, ListsOverTheirBoundAreRefusedUnread) {
  struct Case {
    std::string_view json;
    std::string_view failure;  // empty: decodes
  };
  for (const auto& c :
       std::vector<Case>{{R"({"ids":["a","b","c"],"tags":["x","y"]})", ""},
                         {R"({"ids":[],"tags":null})", ""},
                         {R"({"ids":["a","b","c","d"]})", "json: field Bounded.ids holds more than 3 items"},
                         {R"({"tags":["x","y",1]})", "json: field Bounded.tags holds more than 2 items"}}) {
    Bounded b;
    EXPECT_EQ(errors::Text(FromJson(c.json, b)), c.failure) << c.json;
    if (!c.failure.empty()) {
      EXPECT_TRUE(b.IDs.empty() && b.Tags.empty()) << c.json;
    }
  }
  bson_t* doc = BCON_NEW("ids", "[", "a", "b", "c", "d", "]");
  Bounded b;
  EXPECT_EQ(errors::Text(FromBson(doc, b)), "bson: field Bounded.ids holds more than 3 items");
  bson_destroy(doc);
}

TEST(Decode, MalformedJsonChangesNothing) {
  for (std::string_view bad : {R"({"id":"x",)", R"({"id":"x"} trailing)", "", R"({"id":"x","small":01})"}) {
    Everything e;
    EXPECT_NE(FromJson(bad, e), nullptr) << bad;
    EXPECT_EQ(e.ID, "") << bad;
  }
}

// A record read leniently whatever the caller asks.
struct Reported {
  std::int64_t Number = 0;
  std::string Name;
  double Score = 0;
  Card Main;
  static constexpr bool lenient = true;
  static constexpr auto fields = Fields(F<&Reported::Number>("number"), F<&Reported::Name>("name"),
                                        F<&Reported::Score>("score"), F<&Reported::Main>("main"));
};

TEST(Decode, LenientReadLeavesUnreadableFieldsEmpty) {
  struct Case {
    std::string_view json;
    std::vector<std::string> unreadable;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"id":"x","small":"seven","flag":true})", {"small"}},
           {R"({"id":"x","big":1.5,"flag":true})", {"big"}},
           {R"({"id":"x","big":1e30,"flag":true})", {"big"}},
           {R"({"id":"x","ratio":"fast","flag":true,"names":["a",2]})", {"ratio", "names"}},
           {R"({"id":"x","main":{"cardID":true,"formatID":"f"},"flag":true})", {"main.cardID"}},
           {R"({"id":"x","at":"yesterday","blob":"***","flag":true})", {"at", "blob"}},
           {R"({"ID":7,"id":"x","flag":true})", {"ID"}},
       }) {
    Everything e;
    e.Small = 3;
    e.Ratio = 2;
    std::vector<std::string> unreadable;
    ASSERT_EQ(FromJsonLenient(c.json, e, unreadable), nullptr) << c.json;
    EXPECT_EQ(unreadable, c.unreadable) << c.json;
    EXPECT_EQ(e.ID, "x") << c.json;
    EXPECT_TRUE(e.Flag) << c.json;
    EXPECT_EQ(e.Big, 0) << c.json;
    EXPECT_TRUE(e.Names.empty()) << c.json;
    EXPECT_FALSE(e.Main.CardID) << c.json;
    EXPECT_EQ(e.Small, c.unreadable.front() == "small" ? 0 : 3) << "left empty, not as it was";
    EXPECT_EQ(e.Ratio, c.unreadable.front() == "ratio" ? 0 : 2) << "left empty, not as it was";
  }
  Everything e;
  std::vector<std::string> unreadable;
  EXPECT_NE(FromJsonLenient(R"({"id":"x",)", e, unreadable), nullptr) << "malformed JSON still fails";
  EXPECT_NE(FromJsonLenient(R"([1])", e, unreadable), nullptr) << "so does a document of another kind";

  // A record that declares itself lenient reads so through the plain calls too, JSON and BSON.
  Reported r;
  ASSERT_EQ(FromJson(R"({"number":"tx-1","name":42,"score":"high","main":{"cardID":"9"}})", r), nullptr);
  EXPECT_TRUE(Equal(r, Reported{}));
  BsonDocument d;
  BSON_APPEND_UTF8(&d.doc, "number", "tx-2");
  BSON_APPEND_DOUBLE(&d.doc, "score", 0.5);
  BSON_APPEND_BOOL(&d.doc, "name", true);
  ASSERT_EQ(FromBson(&d.doc, r), nullptr);
  EXPECT_EQ(r.Number, 0);
  EXPECT_EQ(r.Name, "");
  EXPECT_EQ(r.Score, 0.5);
  ASSERT_EQ(FromBsonLenient(&d.doc, r, unreadable), nullptr);
  EXPECT_EQ(unreadable, (std::vector<std::string>{"number", "name"}));
}

struct Paging {
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  static constexpr auto fields = Fields(F<&Paging::Page>("Page").query("page").rule("omitempty,gte=1"),
                                        F<&Paging::Size>("Size").query("size").rule("omitempty,gte=1"));
};

struct ListQuery {
  Paging Pagination;
  std::string Search;
  static constexpr auto fields =
      Fields(E<&ListQuery::Pagination>(), F<&ListQuery::Search>("Search").query("search").omit_json());
};

TEST(Embedded, MembersStandAtTheOuterLevel) {
  ListQuery q{{2, 10}, "ann"};
  EXPECT_EQ(*ToJson(q), R"({"Page":2,"Size":10,"Search":"ann"})");
  ListQuery back;
  ASSERT_EQ(FromJson(R"({"page":3,"SIZE":4,"search":"bob"})", back), nullptr);
  EXPECT_EQ(back.Pagination.Page, 3);
  EXPECT_EQ(back.Pagination.Size, 4);
  EXPECT_EQ(back.Search, "bob");
  BsonDocument d;
  ASSERT_EQ(ToBson(q, &d.doc), nullptr);
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, &d.doc, "Page"));
}

TEST(Visit, GivesDeclaredInfoAndMutableValues) {
  ListQuery q;
  std::vector<std::string> seen;
  Visit(q, [&](const FieldInfo& info, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (Record<T>) {
      EXPECT_TRUE(info.Has(kEmbedded));
      Visit(value, [&](const FieldInfo& inner, auto& v) {
        seen.push_back(std::string(inner.name) + "|" + std::string(inner.query_key) + "|" +
                       std::string(inner.rule_text));
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::int64_t>) v = 1;
      });
    } else if constexpr (IsText<T>) {
      seen.push_back(std::string(info.name) + "|" + std::string(info.json_key));
      value = "set";
    }
  });
  EXPECT_EQ(seen,
            (std::vector<std::string>{"Page|page|omitempty,gte=1", "Size|size|omitempty,gte=1", "Search|Search"}));
  EXPECT_EQ(q.Pagination.Page, 1);
  EXPECT_EQ(q.Search, "set");
}

TEST(Redaction, SecretsLeftOutOrMasked) {
  Everything e;
  e.Auth = Secret{"admin", "hash"};
  auto omitted = ToRedactedJson(e.Auth);
  EXPECT_EQ(*omitted, R"({"login":"admin"})");
  auto masked = ToRedactedJson(e.Auth, "[REDACTED]");
  EXPECT_EQ(*masked, R"({"login":"admin","password":"[REDACTED]"})");
  auto nested = ToRedactedJson(e);
  ASSERT_TRUE(nested.ok());
  EXPECT_NE(nested->find(R"("auth":{"login":"admin"})"), std::string::npos);
  EXPECT_EQ(nested->find("hash"), std::string::npos);
}

TEST(AnyValue, RoundTripsThroughJsonAndBson) {
  Any v = Any::Object({{"text", Any("t")},
                       {"int", Any(-3)},
                       {"big", Any(std::numeric_limits<std::uint64_t>::max())},
                       {"real", Any(2.5)},
                       {"nested", Any::Object({{"ok", Any(false)}})},
                       {"list", Any::Array({Any(nullptr), Any(1)})}});
  Any fromJson;
  ASSERT_EQ(FromJson(*ToJson(v), fromJson), nullptr);
  EXPECT_EQ(fromJson, v);
  ASSERT_NE(fromJson.Find("nested"), nullptr);
  EXPECT_EQ(fromJson.Find("missing"), nullptr);

  std::map<std::string, Any> details = {{"at", Any(At(2021y / 3 / 4, 1s))}, {"n", Any(7)}, {"blob", Any(Bytes{1})}};
  BsonDocument d;
  ASSERT_EQ(ToBson(details, &d.doc), nullptr);
  std::map<std::string, Any> back;
  ASSERT_EQ(FromBson(&d.doc, back), nullptr);
  EXPECT_EQ(back, details);
  EXPECT_EQ(*ToJson(back), R"({"at":"2021-03-04T00:00:01Z","blob":"AQ==","n":7})");
}

struct Raw {
  BsonDoc Full;
  static constexpr auto fields = Fields(F<&Raw::Full>("fullDocument"));
};

TEST(RawDocument, KeptAsStoredBytes) {
  BsonDocument inner;
  BSON_APPEND_INT32(&inner.doc, "n", 1);
  BSON_APPEND_DATE_TIME(&inner.doc, "t", 1000);
  BsonDocument outer;
  BSON_APPEND_DOCUMENT(&outer.doc, "fullDocument", &inner.doc);
  Raw r;
  ASSERT_EQ(FromBson(&outer.doc, r), nullptr);
  ASSERT_EQ(r.Full.data.size(), inner.doc.len);
  EXPECT_EQ(std::memcmp(r.Full.data.data(), bson_get_data(&inner.doc), inner.doc.len), 0);
  BsonDocument again;
  ASSERT_EQ(ToBson(r, &again.doc), nullptr);
  EXPECT_TRUE(bson_equal(&again.doc, &outer.doc));
  EXPECT_EQ(*ToJson(r), R"({"fullDocument":{ "n" : 1, "t" : { "$date" : "1970-01-01T00:00:01Z" } }})");
}

struct Lists {
  List<std::string> Tags;
  List<Card> Cards;
  static constexpr auto fields = Fields(F<&Lists::Tags>("tags"), F<&Lists::Cards>("cards"));
};

// The JSON of a record's BSON form, to see what a document holds.
template <class R>
std::string StoredJson(const R& r) {
  bson_t doc = BSON_INITIALIZER;
  EXPECT_EQ(ToBson(r, &doc), nullptr);
  char* text = bson_as_relaxed_extended_json(&doc, nullptr);
  std::string out = text;
  bson_free(text);
  bson_destroy(&doc);
  return out;
}

TEST(OptionalList, NeverGivenIsNullAndHeldEmptyIsAnArray) {
  Lists none;
  EXPECT_EQ(*ToJson(none), R"({"tags":null,"cards":null})");
  EXPECT_EQ(StoredJson(none), R"({ "tags" : null, "cards" : null })");
  Lists empty;
  empty.Tags = std::vector<std::string>{};
  empty.Cards.clear();
  EXPECT_EQ(*ToJson(empty), R"({"tags":[],"cards":[]})");
  EXPECT_EQ(StoredJson(empty), R"({ "tags" : [  ], "cards" : [  ] })");
  Lists filled;
  filled.Tags.push_back("a");
  EXPECT_EQ(*ToJson(filled), R"({"tags":["a"],"cards":null})");
  filled.Tags.reset();
  EXPECT_FALSE(filled.Tags.given());

  struct Case {
    std::string json;
    bool tags_given;
    std::size_t tags;
  };
  for (const Case& c : {Case{R"({"tags":null})", false, 0}, Case{R"({"tags":[]})", true, 0},
                        Case{R"({"tags":["x","y"]})", true, 2}, Case{R"({})", false, 0}}) {
    Lists read;
    ASSERT_EQ(FromJson(c.json, read), nullptr) << c.json;
    EXPECT_EQ(read.Tags.given(), c.tags_given) << c.json;
    EXPECT_EQ(read.Tags.size(), c.tags) << c.json;
    bson_t doc = BSON_INITIALIZER;
    ASSERT_EQ(ToBson(read, &doc), nullptr);
    Lists back;
    ASSERT_EQ(FromBson(&doc, back), nullptr);
    bson_destroy(&doc);
    EXPECT_TRUE(Equal(back, read)) << c.json << " survives a document";
  }
  Lists given;
  given.Tags.clear();
  EXPECT_FALSE(Equal(given, Lists{})) << "held empty and never given differ";
  Lists overlaid;
  overlaid.Tags = std::vector<std::string>{"old"};
  ASSERT_EQ(Overlay(given, overlaid), nullptr);
  EXPECT_TRUE(overlaid.Tags.given() && overlaid.Tags.empty()) << "an empty list laid over keeps it empty";
}

TEST(Names, TypeAndMemberNames) {
  EXPECT_EQ(TypeName<Card>(), "kova::shared::record::{anonymous}::Card");
  EXPECT_EQ(Card::fields.Get<0>().name, "FormatID");
  EXPECT_EQ(ListQuery::fields.Get<1>().name, "Search");
}

}  // namespace
}  // namespace kova::shared::record
