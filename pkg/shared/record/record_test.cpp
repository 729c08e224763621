/*
 * Defines the sample values shared by the record tests, then pins the JSON form down to the
 * character. Full gives each field a telling value and kFullJson is its exact text, so the two
 * must change together. The tests go from whole records to the pieces they are written with:
 * string escapes, numbers, times and base64. The last ones check redaction, embedded records, and
 * the field information that Visit and the type names give.
 */
#include "pkg/shared/record/record_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

KOVA_RECORD_INSTANCES(kova::shared::record::samples, Card, Secret, Everything);

namespace kova::shared::record {
namespace samples {

using namespace std::chrono;

// The sum is made in 64-bit nanoseconds, so the date must lie within about 292 years of 1970 or it
// overflows. The cast then drops whatever is finer than Time can hold.
Time At(sys_days d, nanoseconds since_midnight) {
  return Time(duration_cast<Time::duration>(d.time_since_epoch() + since_midnight));
}

Everything Full() {
  Everything e;
  e.ID = "c0ffee";
  e.Flag = true;
  e.Small = -7;
  // 2^40 needs more than 32 bits, and the LL is required because shifting a 32-bit int by 40 is
  // undefined.
  e.Big = 1LL << 40;
  e.Unsigned = std::numeric_limits<std::uint64_t>::max();
  e.Byte = 200;
  e.Ratio = 0.25;
  // Whole milliseconds, because BSON dates hold nothing finer and the round trip has to be exact.
  e.At = At(2021y / 3 / 4, 10h + 20min + 30s + 125ms);
  e.Blob = {0, 1, 2, 255};
  // Present but empty, which must stay distinct from an unset optional.
  e.MaybeText = "";
  e.MaybeCard = Card{"f1", 12, ""};
  // Each card leaves a different optional unset, so null is seen in both places.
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

}  // namespace samples

namespace {

using namespace std::chrono;
using namespace samples;

// Fields stand in declaration order. An unset formatID or cardID is written as null, but an empty
// wiegandData is left out, as in maybeCard. BsonOnly does not appear at all.
constexpr std::string_view kFullJson =
    R"({"id":"c0ffee","flag":true,"small":-7,"big":1099511627776,"unsigned":18446744073709551615,"byte":200,)"
    R"("ratio":0.25,"at":"2021-03-04T10:20:30.125Z","blob":"AAEC/w==","maybeText":"",)"
    R"("maybeCard":{"formatID":"f1","cardID":12},"cards":[{"formatID":null,"cardID":1,"wiegandData":"w1"},)"
    R"({"formatID":"f2","cardID":null}],"names":["a","b"],"labels":{"k1":"v1","k2":"v2"},)"
    R"("main":{"formatID":"m","cardID":3,"wiegandData":"wd"},"action":"add_user","type":2,)"
    R"("extra":{"n":1,"list":[true,null,"x"]},"auth":{"login":"admin","password":"hash"},"jsonOnly":"j"})";

TEST(Json, EveryKindRoundTrips) {
  auto text = ToJson(Full());
  ASSERT_TRUE(text.ok()) << errors::Text(text.err());
  EXPECT_EQ(*text, kFullJson);

  Everything back;
  ASSERT_EQ(FromJson(*text, back), nullptr);
  Everything want = Full();
  // BsonOnly was not written, so it cannot come back.
  want.BsonOnly.clear();
  EXPECT_TRUE(Equal(back, want));
}

TEST(Json, EmptyRecordWritesZeroValues) {
  auto text = ToJson(Everything{});
  ASSERT_TRUE(text.ok());
  // Empty containers differ by field: cards is null, names is [] and labels is {}. The zero time
  // is written as the first instant of year one.
  EXPECT_EQ(*text,
            R"({"id":"","flag":false,"small":0,"big":0,"unsigned":0,"byte":0,"ratio":0,"at":"0001-01-01T00:00:00Z",)"
            R"("blob":"","maybeText":null,"maybeCard":null,"cards":null,"names":[],"labels":{},)"
            R"("main":{"formatID":null,"cardID":null},"action":"","type":0,"extra":null,)"
            R"("auth":{"login":"","password":""},"jsonOnly":""})");
}

TEST(Json, Escaping) {
  struct Case {
    // A std::string, so that a row can hold a zero byte; the length 5 given below counts it.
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
    // Replaced bytes cannot be restored, so rows with invalid input skip the way back. Only 0xff
    // and 0xed are looked for; a row with another invalid byte needs its own condition.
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
  // Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range. The
  // exponent has no leading zero but keeps its plus sign.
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
  // JSON has no way to write NaN or infinity, so the whole conversion fails.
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
  // Trailing zeros of the fraction are dropped, so 500 ms is .5 and 120 us is .00012; a zero
  // fraction leaves out the dot as well.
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
  // The offset is subtracted to get UTC: 12:20:30+02:00 is 10:20:30, and 05:50:30.5-04:30 is
  // 10:20:30.5. Digits after the ninth are dropped. An offset is required and needs its colon, and
  // nothing may follow it. Year 1500 is refused though well formed, while the first instant of
  // year one reads as the zero time.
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
  // The last row is 62, 63, 62, 63 in groups of six bits, which covers the two symbols that other
  // base64 alphabets change.
  for (const auto& c : std::vector<Case>{
           {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff, 0xbf}, "+/+/"}}) {
    EXPECT_EQ(EncodeBase64(c.in.data(), c.in.size()), c.out);
    auto back = DecodeBase64(c.out);
    ASSERT_TRUE(back.ok()) << c.out;
    EXPECT_EQ(*back, c.in);
  }
  // Refused are missing or short padding, too much of it, a character outside the alphabet, and
  // data after the padding.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg=="}) {
    EXPECT_FALSE(DecodeBase64(bad).ok()) << bad;
  }
}

TEST(Redaction, SecretsLeftOutOrMasked) {
  Everything e;
  e.Auth = Secret{"admin", "hash"};
  // Without a mask the secret's key disappears too; with one, the key stays and the mask stands in
  // for the value.
  auto omitted = ToRedactedJson(e.Auth);
  EXPECT_EQ(*omitted, R"({"login":"admin"})");
  auto masked = ToRedactedJson(e.Auth, "[REDACTED]");
  EXPECT_EQ(*masked, R"({"login":"admin","password":"[REDACTED]"})");
  // Redaction must also reach a secret inside a nested record.
  auto nested = ToRedactedJson(e);
  ASSERT_TRUE(nested.ok());
  EXPECT_NE(nested->find(R"("auth":{"login":"admin"})"), std::string::npos);
  EXPECT_EQ(nested->find("hash"), std::string::npos);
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
  // This lookup sees only the top level, so finding Page shows that the embedded record is
  // flattened in BSON too.
  EXPECT_TRUE(bson_iter_init_find(&it, &d.doc, "Page"));
}

TEST(Visit, GivesDeclaredInfoAndMutableValues) {
  ListQuery q;
  std::vector<std::string> seen;
  Visit(q, [&](const FieldInfo& info, auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    // The callback is compiled once for each field type, so the choice is made with if constexpr;
    // assigning a text to a Paging would not compile.
    if constexpr (Record<T>) {
      EXPECT_TRUE(info.Has(kEmbedded));
      // Visit hands over an embedded record as one value, so reaching its members takes a second
      // call.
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
  // The callback received references, so its assignments show in q itself.
  EXPECT_EQ(q.Pagination.Page, 1);
  EXPECT_EQ(q.Search, "set");
}

TEST(Names, TypeAndMemberNames) {
  EXPECT_EQ(TypeName<Card>(), "kova::shared::record::samples::Card");
  // The unnamed namespace appears as {anonymous}, the spelling GCC uses.
  EXPECT_EQ(TypeName<ListQuery>(), "kova::shared::record::{anonymous}::ListQuery");
  EXPECT_EQ(Card::fields.Get<0>().name, "FormatID");
  // The embedded record counts as one entry at index 0, which puts Search at 1. The name is that
  // of the C++ member, not the JSON key.
  EXPECT_EQ(ListQuery::fields.Get<1>().name, "Search");
}

}  // namespace
}  // namespace kova::shared::record
