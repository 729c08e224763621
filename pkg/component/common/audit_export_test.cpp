/*
 * Builds audit entries from JSON texts for the old and new side and checks the rows they export
 * to, along with the resource text chosen for an action. Entry fills in the parts all cases share,
 * and Fields shortens rows to strings that are easy to compare.
 */
#include "pkg/component/common/audit_export.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kova::component::common {
namespace {

namespace rec = shared::record;

// User and device info are both set whatever the action is, so a test of the resource text shows
// that the action makes the choice. The operator has no last name, which checks that the
// administrator cell has no trailing space.
models::AuditLog Entry(const char* action, std::string_view old_json, std::string_view new_json) {
  models::AuditLog e;
  e.CreatedAt = *rec::ParseTime("2024-02-03T04:05:06.250Z");
  e.OperatorInfo = models::AuditLogOperatorInfo{"o1", "admin", "Ada", ""};
  e.UserInfo = models::AuditLogUserInfo{"u1", "007", "Ann", "Lee"};
  e.DeviceInfo = models::AuditLogDeviceInfo{"d1", "Gate", "SN1"};
  e.AuditAction = models::AuditAction(action);
  e.Result = models::Result("success");
  // Two empty texts leave Details unset. If one side has content, the other is read as "{}", so a
  // one-sided change still has both maps.
  if (!old_json.empty() || !new_json.empty()) {
    models::AuditLogDetails d;
    EXPECT_EQ(rec::FromJson(old_json.empty() ? "{}" : old_json, d.OldValue), nullptr);
    EXPECT_EQ(rec::FromJson(new_json.empty() ? "{}" : new_json, d.CurrentValue), nullptr);
    e.Details = d;
  }
  return e;
}

// Joins the field, old and new cells as "field=old>new". Sorting means that the order of the rows
// is not checked.
std::vector<std::string> Fields(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[3] + "=" + r[4] + ">" + r[5]);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AuditExportTest, RowsPerChangedField) {
  struct Case {
    const char* name;
    models::AuditLog entry;
    std::vector<std::string> fields;
  };
  // The empty wiegandData of the old card gives no line. cardID 12345678 appears as
  // "1.2345678e+07" while 123456 stays in plain digits. An empty list against a null one still
  // gives the single row "cards=>".
  const Case cases[] = {
      {"two fields",
       Entry("modify_user", R"({"department":"QA","phoneNum":"1"})", R"({"department":"R&D","phoneNum":"2"})"),
       {"department=QA>R&D", "phoneNum=1>2"}},
      {"no details", Entry("reboot_device", "", ""), {"=>"}},
      {"one card to two",
       Entry(
           "modify_user", R"({"cards":[{"formatID":"f1","cardID":12345678,"wiegandData":"","formatName":"H"}]})",
           R"({"cards":[{"formatID":"f1","cardID":1,"formatName":"H"},{"formatID":"f2","cardID":123456,"wiegandData":"0101"}]})"),
       {"Card1_cardID=>1", "Card1_formatID=>f1", "Card1_formatName=>H", "Card2_cardID=>123456", "Card2_formatID=>f2",
        "Card2_wiegandData=>0101", "Card_cardID=1.2345678e+07>", "Card_formatID=f1>", "Card_formatName=H>"}},
      {"emptied cards", Entry("modify_user", R"({"cards":[]})", R"({"cards":null})"), {"cards=>"}},
      {"values as text",
       Entry("modify_device", R"({"on":true,"n":1000000,"cfg":{"a":1}})", R"({"on":false,"n":null})"),
       {"cfg={\"a\":1}>", "n=1e+06>", "on=true>false"}},
  };
  for (const auto& c : cases) {
    auto rows = AuditLogsExportData(c.entry);
    ASSERT_TRUE(rows.ok()) << c.name;
    EXPECT_EQ(Fields(*rows), c.fields) << c.name;
    for (const auto& r : *rows) {
      ASSERT_EQ(r.size(), 8u);
      EXPECT_EQ(r[0], "2024-02-03 04:05:06.25 +0000 UTC");
      EXPECT_EQ(r[1], "Ada");
      EXPECT_EQ(r[7], "success");
    }
  }
  // Cards given as a string cannot be read as a list, so the export returns an error and no rows.
  EXPECT_FALSE(AuditLogsExportData(Entry("modify_user", R"({"cards":"x"})", "")).ok());
}

TEST(AuditExportTest, ResourcesByAction) {
  EXPECT_EQ(auditLogsResourceInfo(Entry("add_user", "", "")), "Ann Lee");
  EXPECT_EQ(auditLogsResourceInfo(Entry("reboot_device", "", "")), "Gate SN1");
  // This action is in none of the lists, so the resource stays empty although user and device info
  // are present.
  EXPECT_EQ(auditLogsResourceInfo(Entry("modify_wiegand_out", "", "")), "");
  auto w = Entry("add_wiegand_in", "", "");
  w.WiegandInInfo = models::AuditLogWiegandInInfo{"w1", "H10301"};
  EXPECT_EQ(auditLogsResourceInfo(w), "H10301");
}

}  // namespace
}  // namespace kova::component::common
