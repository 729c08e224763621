/*
 * Checks a plain Validator, which has the standard rules and no record rules until a test
 * registers some. Records are built by hand with Rec, run through Struct, and the findings are
 * compared in full and in order by ExpectFindings. Later tests cover single values through Var,
 * the finding text, and getting the findings back out of a wrapped error.
 */
#include "pkg/validator/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kova::validator {
namespace {

using V = Value;

// Each field is given as name, rule text and value. The shared pointer also lets the result be
// nested in another record through V::Record.
std::shared_ptr<RecordView> Rec(std::string_view type, std::vector<FieldView> fields) {
  return std::make_shared<RecordView>(RecordView{type, std::move(fields)});
}

// The order matches FieldError, with `path` standing for name_path, so a row reads like the
// finding it describes.
struct Expected {
  std::string field, path, tag, param, value;
};

// Compares every member of every finding, and order counts. A null result is treated as an empty
// list, so a valid record is expected as {}.
void ExpectFindings(const ValidationErrorsRef& found, const std::vector<Expected>& want) {
  // Has to be a named local: the reference below may bind to it and is used until the function
  // ends.
  const std::vector<FieldError> none;
  const auto& got = found ? found->items() : none;
  // A size mismatch leaves this helper before the loop can index past the end, but the calling
  // test carries on.
  ASSERT_EQ(got.size(), want.size()) << (found ? found->Text() : "no findings");
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].field, want[i].field) << i;
    EXPECT_EQ(got[i].name_path, want[i].path) << i;
    EXPECT_EQ(got[i].tag, want[i].tag) << i;
    EXPECT_EQ(got[i].param, want[i].param) << i;
    EXPECT_EQ(got[i].value, want[i].value) << i;
  }
}

// A custom rule counts as known once registered, and "omitempty" and "dive" do although they are
// in no rule table.
TEST(UnknownRules, NamesWhatNoRuleAnswers) {
  Validator v;
  ASSERT_EQ(v.RegisterRule("custom", [](const Value&, std::string_view) { return true; }), nullptr);
  EXPECT_EQ(v.UnknownRules(""), std::vector<std::string>{});
  EXPECT_EQ(v.UnknownRules("omitempty,required,min=1,max=50,dive,custom"), std::vector<std::string>{});
  // Alternatives are looked up one by one, so "emial" is named while "lt" beside it is not. The
  // names come back in the order of the text.
  EXPECT_EQ(v.UnknownRules("required,mx=5,lt=1|emial,dive,gt=0|nope"),
            (std::vector<std::string>{"mx", "emial", "nope"}));
}

// Three fields pass for different reasons: Login is empty and ends at "omitempty", Title has no
// rule, and Skipped is left out by "-".
TEST(Struct, FindingsNameTheDeclaredFieldAndTheFailedRule) {
  const Validator v;
  const auto request = Rec("CreateUserRequest", {
                                                    {"Login", "omitempty,min=3,max=20", V::Text("")},
                                                    {"UserID", "min=1,required", V::Text("")},
                                                    {"FirstName", "max=5", V::Text("Bartholomew")},
                                                    {"EmailAddr", "omitempty,lt=1|email", V::Text("x@").Given()},
                                                    {"Status", "oneof='a b' c", V::Text("a")},
                                                    {"Title", "", V::Text("anything")},
                                                    {"Skipped", "-", V::Text("")},
                                                    {"Size", "gte=1", V::Int(0)},
                                                });
  // "x@" has two characters, so it fails "lt=1" as well as "email", and the clause is reported
  // whole with the empty parameter of its last alternative. For Status the quotes make 'a b' one
  // choice, so "a" alone is not accepted, and the parameter is reported with its quotes.
  ExpectFindings(v.Struct(*request), {
                                         {"UserID", "CreateUserRequest.UserID", "min", "1", ""},
                                         {"FirstName", "CreateUserRequest.FirstName", "max", "5", "Bartholomew"},
                                         {"EmailAddr", "CreateUserRequest.EmailAddr", "lt=1|email", "", "x@"},
                                         {"Status", "CreateUserRequest.Status", "oneof", "'a b' c", "a"},
                                         {"Size", "CreateUserRequest.Size", "gte", "1", "0"},
                                     });
}

TEST(Struct, OnlyTheFirstFailedRuleOfAFieldIsReported) {
  const Validator v;
  // An empty text breaks "required" as well as "min=1", yet the walk leaves the field after the
  // first clause that fails.
  const auto r = Rec("R", {{"A", "min=1,regExpNotWhitespaces,required", V::Text("")}});
  ExpectFindings(v.Struct(*r), {{"A", "R.A", "min", "1", ""}});
}

// Separates a value that is absent from one that was given but is empty. Absent values print as
// "<nil>".
TEST(Struct, OptionalFields) {
  const Validator v;
  const auto r = Rec("Settings", {
                                     {"CompanyName", "min=1,max=50", V::Absent()},
                                     {"HealthCheckIntervalSec", "min=5,max=99999", V::Int(4).Given()},
                                     {"Department", "omitempty,max=3", V::Absent()},
                                     {"Status", "omitempty,oneof=pending active", V::Text("").Given()},
                                     {"Logo", "", V::Absent()},
                                     {"Role", "required", V::Absent()},
                                 });
  // CompanyName is absent and its first clause is not "omitempty", so "min" is reported without
  // being run. Department is absent too but starts with "omitempty", and Logo has no clauses, so
  // both pass. Status holds an empty text marked as given, which "omitempty" treats as present, so
  // "oneof" runs and refuses it.
  ExpectFindings(v.Struct(*r), {
                                   {"CompanyName", "Settings.CompanyName", "min", "1", "<nil>"},
                                   {"HealthCheckIntervalSec", "Settings.HealthCheckIntervalSec", "min", "5", "4"},
                                   {"Status", "Settings.Status", "oneof", "pending active", ""},
                                   {"Role", "Settings.Role", "required", "", "<nil>"},
                               });
}

// Clauses before "dive" apply to the list and those after it to each member.
TEST(Struct, DiveChecksEachMember) {
  const Validator v;
  const auto ids = [](std::vector<Value> items) {
    return Rec("RebootDevicesRequest", {{"DevicesIDs", "gt=0,dive,required", V::List(std::move(items))}});
  };
  ExpectFindings(v.Struct(*ids({V::Text("a"), V::Text("b")})), {});
  // "gt=0" is what refuses the empty list; "dive" alone would find nothing to check.
  ExpectFindings(v.Struct(*ids({})), {{"DevicesIDs", "RebootDevicesRequest.DevicesIDs", "gt", "0", "[]"}});
  // Members are checked independently, so the failure at index 1 does not hide the one at index 2.
  ExpectFindings(v.Struct(*ids({V::Text("a"), V::Text(""), V::Text("")})),
                 {
                     {"DevicesIDs[1]", "RebootDevicesRequest.DevicesIDs[1]", "required", "", ""},
                     {"DevicesIDs[2]", "RebootDevicesRequest.DevicesIDs[2]", "required", "", ""},
                 });
  // The first "dive" reaches the rows and the second the texts in them. Row 0 has two members and
  // passes "len=2", then its empty second member fails "min=1". Row 1 has one member, fails
  // "len=2" and is not entered.
  const auto nested = Rec("Grid", {{"Rows", "dive,len=2,dive,min=1",
                                    V::List({V::List({V::Text("a"), V::Text("")}), V::List({V::Text("b")})})}});
  ExpectFindings(v.Struct(*nested), {
                                        {"Rows[0][1]", "Grid.Rows[0][1]", "min", "1", ""},
                                        {"Rows[1]", "Grid.Rows[1]", "len", "2", "[b]"},
                                    });
  // "dive" on something other than a list is itself the failed rule, and "required" is not
  // reached.
  ExpectFindings(v.Struct(*Rec("R", {{"Name", "dive,required", V::Text("x")}})), {{"Name", "R.Name", "dive", "", "x"}});
}

// A record held directly by a field is checked without any rule text, but records inside a list
// are reached only through "dive". That is why the bad parity under Unchecked yields no finding
// while the one under ParityChecks does.
TEST(Struct, NestedRecords) {
  const Validator v;
  const auto parity = [](std::string_view type) {
    return V::Record(Rec("ParityCheck", {{"ParityType", "oneof=odd even", V::Text(type)}}));
  };
  const auto request =
      Rec("CreateWiegandInSettingsRequest",
          {
              {"Name", "min=1,max=50", V::Text("W26")},
              {"ParityChecks", "dive", V::List({parity("odd"), parity("none")})},
              {"Unchecked", "", V::List({parity("none")})},  // members of a list need "dive"
              {"Display", "",
               V::Record(Rec("UpdateDisplayConfigRequest", {{"DisplayBrightness", "gte=0,lte=255", V::Int(300)}}))},
              {"Missing", "", V::Absent()},
          });
  // The field is the innermost name alone, and the path shows where the record stands, with the
  // list index included.
  ExpectFindings(
      v.Struct(*request),
      {
          {"ParityType", "CreateWiegandInSettingsRequest.ParityChecks[1].ParityType", "oneof", "odd even", "none"},
          {"DisplayBrightness", "CreateWiegandInSettingsRequest.Display.DisplayBrightness", "lte", "255", "300"},
      });
}

// A record rule belongs to a type name, so it runs for that type as a plain field, as a given
// optional, as a list member and at the top level.
TEST(Struct, RecordRulesRunAfterFieldRulesWhereverTheRecordStands) {
  Validator v;
  ASSERT_EQ(v.RegisterRecordRule("Inner",
                                 [](const RecordLevel& level) {
                                   // Looked up by the declared name "X" but reported as "x", which
                                   // shows that the reported name is the rule's own choice.
                                   const auto& x = level.record().Field("X");
                                   // Passes adds no finding by itself; the rule has to report one.
                                   // The tag is taken as written, so "max=1" stays whole and the
                                   // parameter is empty.
                                   if (!level.Passes(x, "max=1")) level.Report("x", "max=1", x);
                                 }),
            nullptr);
  const auto inner = [](std::int64_t x) {
    return V::Record(Rec("Inner", {{"X", "", V::Int(x)}, {"Y", "required", V::Text("")}}));
  };
  const auto outer = Rec("Outer", {
                                      {"Inner", "", inner(5)},             // embedded: named after its type
                                      {"Optional", "", inner(7).Given()},  // a given optional record
                                      {"List", "dive", V::List({inner(0), inner(9)})},
                                      {"Later", "required", V::Bool(false)},
                                  });
  // Within each inner record the field finding for Y precedes the record rule's finding for x, and
  // both come before the next field of Outer. List[0] holds 0, which satisfies "max=1", so it has
  // no x finding. Later comes last, because a plain false fails "required".
  ExpectFindings(v.Struct(*outer), {
                                       {"Y", "Outer.Inner.Y", "required", "", ""},
                                       {"x", "Outer.Inner.x", "max=1", "", "5"},
                                       {"Y", "Outer.Optional.Y", "required", "", ""},
                                       {"x", "Outer.Optional.x", "max=1", "", "7"},
                                       {"Y", "Outer.List[0].Y", "required", "", ""},
                                       {"Y", "Outer.List[1].Y", "required", "", ""},
                                       {"x", "Outer.List[1].x", "max=1", "", "9"},
                                       {"Later", "Outer.Later", "required", "", "false"},
                                   });
  // Y has no rule here, so the single finding is the record rule's, with a path that starts at the
  // type itself.
  ExpectFindings(v.Struct(*Rec("Inner", {{"X", "", V::Int(2)}, {"Y", "", V::Text("")}})),
                 {{"x", "Inner.x", "max=1", "", "2"}});
}

// With no record present there is nothing to walk into, so the field's own first clause decides:
// none or "omitempty" passes, "required" fails.
TEST(Struct, AbsentOptionalRecordFollowsItsRule) {
  const Validator v;
  ExpectFindings(v.Struct(*Rec("R", {{"Opt", "", V::Absent()}, {"Omit", "omitempty", V::Absent()}})), {});
  ExpectFindings(v.Struct(*Rec("R", {{"Req", "required", V::Absent()}})), {{"Req", "R.Req", "required", "", "<nil>"}});
}

TEST(Var, ChecksOneValue) {
  const Validator v;
  EXPECT_EQ(v.Var(V::Text("aGVsbG8="), "omitempty,base64"), nullptr);
  // A lone value has no name, so field and path are empty while tag and value are filled as usual.
  ExpectFindings(v.Var(V::Text("not base64!"), "omitempty,base64"), {{"", "", "base64", "", "not base64!"}});
}

TEST(Findings, TextAndRecovery) {
  const Validator v;
  // "y" has one character and so fails "lt=1", and it is no email address either, so the tag keeps
  // both alternatives as written.
  const auto found = v.Struct(*Rec("R", {{"A", "min=2", V::Text("x")}, {"B", "lt=1|email", V::Text("y")}}));
  ASSERT_NE(found, nullptr);
  // The lines are joined by a newline, with none after the last.
  EXPECT_EQ(found->Text(),
            "Key: 'R.A' Error:Field validation for 'A' failed on the 'min' tag\n"
            "Key: 'R.B' Error:Field validation for 'B' failed on the 'lt=1|email' tag");
  const errors::error as_error = found;
  // Compares pointers: the very same findings object has to come back.
  EXPECT_EQ(FindingsOf(as_error), found);
  // Puts the findings beneath a coded error, so FindingsOf must follow the underlying errors to
  // reach them.
  const auto coded = errors::WithCause(errors::Wrap(as_error), errors::cause::InternalError);
  EXPECT_EQ(FindingsOf(coded), found);
  // An error without findings and a null error both give null, so callers need no check of their
  // own beforehand.
  EXPECT_EQ(FindingsOf(errors::New("other")), nullptr);
  EXPECT_EQ(FindingsOf(nullptr), nullptr);
}

}  // namespace
}  // namespace kova::validator
