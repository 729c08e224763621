/*
 * Checks a batch through its public interface: models are added, read back and compared as
 * canonical JSON.
 */
#include "pkg/dal/queries/operation/operation.h"

#include <gtest/gtest.h>

namespace kova::dal::queries::operation {
namespace {

// Prints the expected text through the same function as the result, so spacing cannot make equal
// documents differ. Bad JSON is reported but does not end the test.
std::string Canon(std::string_view json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

TEST(BulkWriter, ModelsKeepTheirOrderFiltersAndUpdates) {
  auto bulk = NewBulkWriter();
  EXPECT_TRUE(bulk->WriteModel().empty());
  bulk->NewUpdateOneModel(SetFilter(filter::NewFilters(filter::WhereID().Equal("old"))),
                          SetUpdate(update::NewUpdate(update::Field("isDefault").Set(false))));
  bulk->NewUpdateOneModel(SetFilter(filter::NewFilters(filter::WhereID().Equal("new"))),
                          SetUpdate(update::NewUpdate(update::Field("isDefault").Set(true))));
  const auto& models = bulk->WriteModel();
  // Stops the test on a wrong count, because the lines below index the models.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Filter.CanonicalJson(), Canon(R"({"$and":[{"_id":{"$eq":"old"}}]})"));
  EXPECT_EQ(models[0].Update.CanonicalJson(), Canon(R"({"$set":{"isDefault":false}})"));
  EXPECT_EQ(models[1].Filter.CanonicalJson(), Canon(R"({"$and":[{"_id":{"$eq":"new"}}]})"));
  EXPECT_EQ(models[1].Update.CanonicalJson(), Canon(R"({"$set":{"isDefault":true}})"));
  EXPECT_EQ(models[0].err, nullptr);
}

TEST(BulkWriter, OperatorsApplyInOrderAndAModelWithoutThemIsEmpty) {
  auto bulk = NewBulkWriter();
  // Both operators write Filter, so the second replaces the first whole: only b is left.
  bulk->NewUpdateOneModel(SetFilter(filter::NewFilters(filter::Where("a").Equal(1))),
                          SetFilter(filter::NewFilters(filter::Where("b").Equal(2))));
  // A fold over && of no arguments is true, so the template accepts this call and adds a model
  // untouched by operators.
  bulk->NewUpdateOneModel();
  ASSERT_EQ(bulk->WriteModel().size(), 2u);
  EXPECT_EQ(bulk->WriteModel()[0].Filter.CanonicalJson(), Canon(R"({"$and":[{"b":{"$eq":2}}]})"));
  EXPECT_TRUE(bulk->WriteModel()[1].Filter.empty());
  EXPECT_TRUE(bulk->WriteModel()[1].Update.empty());
}

}  // namespace
}  // namespace kova::dal::queries::operation
