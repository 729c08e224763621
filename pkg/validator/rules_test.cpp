/*
 * Runs the standard rules through Validator::Passes, so the reading of rule texts is tested
 * together with the rules. Most tests are tables of rule text, value and expected result that
 * ExpectAll checks row by row. The last test calls the number parsers directly, because the
 * difference between no result and a wrong number would be hidden behind a plain pass or fail.
 */
#include "pkg/validator/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/validator/validator.h"

namespace kova::validator {
namespace {

// One row of a table. In `rule`, commas join rules that must hold together and a bar separates
// alternatives, so lt=1|email accepts an empty text or an address.
struct Case {
  std::string rule;
  Value value;
  bool passes;
};

void ExpectAll(const std::vector<Case>& cases) {
  const Validator v;
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure, and the message names the rule and
    // the value because the line number is the same for all rows.
    EXPECT_EQ(v.Passes(c.value, c.rule), c.passes) << c.rule << " on '" << c.value.Show() << "'";
  }
}

using V = Value;

// Zero, false and empty text fail required, but the same zero or empty text passes once marked
// with Given(). Given() also stops omitempty from skipping: an empty given text must still meet
// min=3 and fails it. Only the empty value is skipped, so Int(-2) is still held to gte=1, and an
// absent value passes only with omitempty or with no rule at all.
TEST(StandardRules, RequiredAndOmitempty) {
  ExpectAll({
      {"required", V::Text("a"), true},
      {"required", V::Text(""), false},
      {"required", V::Int(0), false},
      {"required", V::Int(-1), true},
      {"required", V::Uint(0), false},
      {"required", V::Float(0.0), false},
      {"required", V::Bool(false), false},
      {"required", V::Bool(true), true},
      {"required", V::Absent(), false},
      {"required", V::Text("").Given(), true},
      {"required", V::Int(0).Given(), true},
      {"required", V::List({}, true), false},
      {"required", V::List({}), true},
      {"required", V::List({}, true).Given(), true},
      {"required", V::Other("0001-01-01T00:00:00Z", true), false},
      {"required", V::Other("2021-01-01T00:00:00Z", false), true},
      // omitempty skips the rest only for empty values
      {"omitempty,min=3", V::Text(""), true},
      {"omitempty,min=3", V::Text("ab"), false},
      {"omitempty,min=3", V::Absent(), true},
      {"omitempty,min=3", V::Text("").Given(), false},
      {"omitempty,lt=1|email", V::Text("").Given(), true},
      {"omitempty,gte=1", V::Int(0), true},
      {"omitempty,gte=1", V::Int(-2), false},
      // an optional value not given fails its first rule unless it is omitempty
      {"min=1,max=50", V::Absent(), false},
      {"max=5", V::Absent(), false},
      {"", V::Absent(), true},
  });
}

// Separates characters from bytes: the three-character Japanese text takes nine bytes and the
// emoji four. In the cut sequence, 0xE6 announces three bytes but two are there, so each counts
// alone and the length is 2. The rows with 20 and 21 characters sit on either side of max=20.
TEST(StandardRules, LengthsOfTextsInCharacters) {
  ExpectAll({
      {"min=1", V::Text(""), false},
      {"min=1", V::Text("a"), true},
      {"max=3", V::Text("abc"), true},
      {"max=3", V::Text("abcd"), false},
      {"max=3", V::Text("äöü"), true},  // six bytes, three characters
      {"max=2", V::Text("日本語"), false},
      {"len=3", V::Text("日本語"), true},
      {"len=1", V::Text("😀"), true},
      {"len=2", V::Text("\xff\xfe"), true},  // each malformed byte is one character
      {"len=2", V::Text("\xe6\x97"), true},  // cut sequence
      {"lt=1", V::Text(""), true},
      {"lt=1", V::Text(" "), false},
      {"gt=2", V::Text("abc"), true},
      {"gt=3", V::Text("abc"), false},
      {"gte=3", V::Text("abc"), true},
      {"lte=2", V::Text("abc"), false},
      {"min=3,max=20", V::Text("ab"), false},
      {"min=3,max=20", V::Text(std::string(20, 'x')), true},
      {"min=3,max=20", V::Text(std::string(21, 'x')), false},
  });
}

// Lists are measured by their number of members. The eq=2 row shows that eq compares contents for
// texts only and falls back to the size for lists.
TEST(StandardRules, SizesOfLists) {
  const auto two = V::List({V::Text("a"), V::Text("b")});
  ExpectAll({
      {"gt=0", V::List({}), false},
      {"gt=0", two, true},
      {"len=2", two, true},
      {"max=1", two, false},
      {"min=2", two, true},
      {"eq=2", two, true},
  });
}

// Rows sit on and just beyond each limit. The kind of the value decides how the parameter is read:
// max=0xffffffffffffffff suits a Uint, but for Int(1) it is outside the signed range and so fails,
// although 1 is smaller. Likewise min=-1 fails for Uint(0), because the unsigned parser takes no
// sign.
TEST(StandardRules, NumberValues) {
  ExpectAll({
      {"gte=0,lte=255", V::Int(0), true},
      {"gte=0,lte=255", V::Int(255), true},
      {"gte=0,lte=255", V::Int(256), false},
      {"gte=0,lte=255", V::Int(-1), false},
      {"min=5,max=99999", V::Int(4), false},
      {"min=5,max=99999", V::Int(99999), true},
      {"min=5,max=99999", V::Int(100000), false},
      {"min=5,max=99999", V::Int(7).Given(), true},
      {"min=0,max=999999999999999", V::Uint(999999999999999), true},
      {"min=0,max=999999999999999", V::Uint(1000000000000000), false},
      {"min=0,max=0xffffffffffffffff", V::Uint(UINT64_MAX), true},
      {"max=0x10", V::Int(16), true},
      {"max=0x10", V::Int(17), false},
      {"max=010", V::Int(8), true},  // a leading zero reads octal
      {"max=010", V::Int(9), false},
      {"max=0b11", V::Uint(3), true},
      {"gt=-1", V::Int(0), true},
      {"lt=1", V::Int(1), false},
      {"eq=12|eq=24", V::Int(24), true},
      {"eq=12|eq=24", V::Int(13), false},
      {"ne=0", V::Int(0), false},
      {"gte=1.5", V::Float(1.5), true},
      {"lt=1.5", V::Float(1.5), false},
      {"eq=true", V::Bool(true), true},
      {"ne=true", V::Bool(true), false},
      // a parameter that does not read as a number fails the value
      {"max=ten", V::Int(1), false},
      {"max=0xffffffffffffffff", V::Int(1), false},
      {"min=-1", V::Uint(0), false},
      {"min=1", V::Bool(true), false},
  });
}

// eq=3 must fail for "abc" although the text has three characters; that comparison belongs to len.
TEST(StandardRules, EqualityOfTexts) {
  ExpectAll({
      {"eq=abc", V::Text("abc"), true},
      {"eq=3", V::Text("abc"), false},
      {"ne=abc", V::Text("abd"), true},
  });
}

// Matching is by whole word and exact case, so "pending active" is no member although both words
// are. Single quotes group words and are not part of them, which is why the value 'csv' with its
// quotes fails. Numbers are compared through their printed form, while booleans fail by kind.
TEST(StandardRules, OneOf) {
  ExpectAll({
      {"oneof=pending active inactive", V::Text("active"), true},
      {"oneof=pending active inactive", V::Text("Active"), false},
      {"oneof=pending active inactive", V::Text(""), false},
      {"oneof=pending active inactive", V::Text("pending active"), false},
      {"oneof='csv' 'xlsx' 'json',required", V::Text("xlsx"), true},
      {"oneof='csv' 'xlsx' 'json',required", V::Text("'csv'"), false},
      {"oneof='csv' 'xlsx' 'json',required", V::Text(""), false},
      {"oneof='Clock in' 'Clock out'", V::Text("Clock in"), true},
      {"oneof='Clock in' 'Clock out'", V::Text("Clock"), false},
      {"oneof=100us/1000us 40us/2000us", V::Text("40us/2000us"), true},
      {"oneof=odd even", V::Text("odd"), true},
      {"oneof=1 2 3", V::Int(2), true},
      {"oneof=1 2 3", V::Uint(4), false},
      {"oneof=1 2", V::Bool(true), false},
      {"omitempty,lt=1|oneof=none left right both", V::Text("both").Given(), true},
      {"omitempty,lt=1|oneof=none left right both", V::Text("").Given(), true},
      {"omitempty,lt=1|oneof=none left right both", V::Text("up").Given(), false},
  });
}

// The accepted rows cover a quoted local part with a space, non-ASCII letters on both sides and a
// final dot on the domain. The refused rows each break one thing: an empty part, a blank outside
// quotes, a domain of one label, a label starting with a hyphen or a last label ending in a digit.
TEST(StandardRules, Email) {
  ExpectAll({
      {"email", V::Text("jane.doe@example.com"), true},
      {"email", V::Text("a+b_c@mail.example.co.uk"), true},
      {"email", V::Text("\"jane doe\"@example.com"), true},
      {"email", V::Text("josé@exämple.de"), true},
      {"email", V::Text("user@example.com."), true},
      {"email", V::Text(""), false},
      {"email", V::Text("plain"), false},
      {"email", V::Text("@example.com"), false},
      {"email", V::Text("jane@"), false},
      {"email", V::Text("jane@localhost"), false},
      {"email", V::Text("jane@example.c0m1"), false},
      {"email", V::Text("jane..doe@example.com"), false},
      {"email", V::Text(".jane@example.com"), false},
      {"email", V::Text("jane doe@example.com"), false},
      {"email", V::Text("jane@-example.com"), false},
      {"email", V::Text("jane@exa mple.com"), false},
      {"email", V::Text("jane@example..com"), false},
      {"email", V::Int(1), false},
      {"lt=1|email", V::Text(""), true},
      {"lt=1|email", V::Text("x"), false},
  });
}

TEST(StandardRules, Addresses) {
  ExpectAll({
      {"ipv4", V::Text("192.168.0.1"), true},
      {"ipv4", V::Text("0.0.0.0"), true},
      {"ipv4", V::Text("255.255.255.255"), true},
      {"ipv4", V::Text("256.1.1.1"), false},
      {"ipv4", V::Text("1.2.3"), false},
      {"ipv4", V::Text("1.2.3.4.5"), false},
      {"ipv4", V::Text("01.2.3.4"), false},
      {"ipv4", V::Text("1..3.4"), false},
      {"ipv4", V::Text("1.2.3.4 "), false},
      {"ipv4", V::Text("+1.2.3.4"), false},
      {"ipv4", V::Text("::1"), false},
      {"ipv4", V::Text(""), false},
      {"ip", V::Text("10.0.0.1"), true},
      {"ip", V::Text("::1"), true},
      {"ip", V::Text("2001:db8::8a2e:370:7334"), true},
      {"ip", V::Text("::ffff:10.0.0.1"), true},
      {"ip", V::Text("fe80::1%eth0"), false},
      {"ip", V::Text("2001:db8:::1"), false},
      {"ip", V::Text("host"), false},
  });
}

// numeric needs digits on both sides of the full stop, so "4." and ".5" fail. Values that already
// are numbers pass numeric and number by kind, without a look at their text. The base64 rows vary
// one property at a time: length, amount of padding, its position and the alphabet. alphanum takes
// ASCII only, so "äbc" fails.
TEST(StandardRules, TextForms) {
  ExpectAll({
      {"numeric", V::Text("42"), true},         {"numeric", V::Text("-4.25"), true},
      {"numeric", V::Text("+7"), true},         {"numeric", V::Text("4."), false},
      {"numeric", V::Text(".5"), false},        {"numeric", V::Text("1e3"), false},
      {"numeric", V::Text(""), false},          {"numeric", V::Int(-3), true},
      {"number", V::Text("0042"), true},        {"number", V::Text("-1"), false},
      {"number", V::Text("1.5"), false},        {"number", V::Uint(3), true},
      {"hexadecimal", V::Text("0xBEEF"), true}, {"hexadecimal", V::Text("deadbeef"), true},
      {"hexadecimal", V::Text("0x"), false},    {"hexadecimal", V::Text("xyz"), false},
      {"base64", V::Text("aGVsbG8="), true},    {"base64", V::Text("aGVsbA=="), true},
      {"base64", V::Text("aGVs"), true},        {"base64", V::Text("aGVsbG8"), false},
      {"base64", V::Text("aGVsb==="), false},   {"base64", V::Text("aG=sbG8="), false},
      {"base64", V::Text("aGVs-G8="), false},   {"base64", V::Text(""), false},
      {"omitempty,base64", V::Text(""), true},  {"alphanum", V::Text("abc123"), true},
      {"alphanum", V::Text("abc 123"), false},  {"alphanum", V::Text("äbc"), false},
      {"alphanum", V::Text(""), false},
  });
}

// An unknown name counts as a failed rule, not as an ignored one, yet another alternative after
// the bar can still let the value pass.
TEST(StandardRules, UnknownRuleFails) {
  ExpectAll({
      {"nosuchrule", V::Text("x"), false},
      {"nosuchrule|min=1", V::Text("x"), true},
  });
}

TEST(TextParsing, WholeNumbers) {
  EXPECT_EQ(text::ParseInt("-0x10"), -16);
  // The lowest signed value is the one negative number whose magnitude exceeds the positive limit,
  // so it needs its own path in the parser.
  EXPECT_EQ(text::ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(text::ParseInt("9223372036854775808"), std::nullopt);
  EXPECT_EQ(text::ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(text::ParseUint("18446744073709551616"), std::nullopt);
  EXPECT_EQ(text::ParseUint("+1"), std::nullopt);
  // The leading zero selects octal, where 8 is no digit. ParseDecimal has no such prefixes and
  // reads 010 below as 10.
  EXPECT_EQ(text::ParseInt("08"), std::nullopt);
  EXPECT_EQ(text::ParseDecimal("+80"), 80);
  EXPECT_EQ(text::ParseDecimal("010"), 10);
  EXPECT_EQ(text::ParseDecimal("0x10"), std::nullopt);
  EXPECT_EQ(text::ParseDecimal(""), std::nullopt);
  EXPECT_EQ(text::ParseDecimal("-"), std::nullopt);
}

}  // namespace
}  // namespace kova::validator
