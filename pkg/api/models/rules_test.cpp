// Every rule text of every record names rules the server's validator knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/models/models.h"
#include "pkg/integrations/models/models.h"
#include "pkg/models/models.h"
#include "pkg/validator/validator.h"

namespace kova::api::models {
namespace {

namespace rec = shared::record;

TEST(RuleTexts, EveryRecordNamesKnownRules) {
  auto validate = validator::New({});
  ASSERT_TRUE(validate.ok()) << errors::Text(validate.err());
  std::vector<std::string> unknown;
  std::size_t rules = 0;
  // Walks the registry instead of a list kept here, so a newly registered record is checked
  // without touching this test.
  for (const auto& record : rec::Registered()) {
    for (const auto& field : record.fields) {
      if (field.rule_text.empty()) continue;
      ++rules;
      for (const auto& name : (*validate)->UnknownRules(field.rule_text)) {
        unknown.push_back(std::string(record.type) + "." + std::string(field.name) + ": " + name);
      }
    }
  }
  // The floors guard against an empty pass: with few or no records registered, the list of unknown
  // rules would be empty too.
  EXPECT_GT(rec::Registered().size(), 100u);
  EXPECT_GT(rules, 50u);
  // Comparing whole lists reports every unknown rule in one run.
  EXPECT_EQ(unknown, std::vector<std::string>{});
}

}  // namespace
}  // namespace kova::api::models
