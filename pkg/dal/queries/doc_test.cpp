/*
 * Tests the document and value wrappers by comparing canonical extended JSON, which spells out
 * BSON types as well as content. Expected texts go through the same parser and printer as the
 * results, so spacing and number notation can't cause a mismatch. The cases cover ownership after
 * copy, move and release, refused input, and the encoding of C++ values.
 */
#include "pkg/dal/queries/doc.h"

#include <gtest/gtest.h>

namespace kova::dal::queries {
namespace {

std::string Wrapped(const Value& v) {
  Doc d;
  EXPECT_TRUE(v.AppendTo(d.get(), "v"));
  return d.CanonicalJson();
}

std::string Expected(std::string_view json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

TEST(Doc, CopiesAreDeepAndMovesLeaveAnEmptyDocument) {
  auto a = Doc::FromJson(R"({"a": 1})");
  ASSERT_TRUE(a.ok());
  Doc copy = *a;
  // Changing the copy and then reading the original shows that they share no buffer.
  BSON_APPEND_INT32(copy.get(), "b", 2);
  EXPECT_EQ(a->CanonicalJson(), Expected(R"({"a": 1})"));
  Doc moved = std::move(copy);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(moved.CanonicalJson(), Expected(R"({"a": 1, "b": 2})"));
  bson_t* raw = moved.release();
  EXPECT_TRUE(moved.empty());
  // After release the test owns the document, so it must destroy it itself.
  bson_destroy(raw);
}

TEST(Doc, RefusesMalformedInput) {
  EXPECT_FALSE(Doc::FromJson("{not json").ok());
  // Three bytes can't hold even an empty BSON document, which takes five.
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(Doc::FromBytes(junk, sizeof junk).ok());
}

// BSON has no unsigned 64-bit integer, so UINT64_MAX is stored with the same bits and reads back
// as -1.
TEST(Value, EncodesCppValuesAsBson) {
  std::string text = "x";
  const std::string* none = nullptr;
  std::optional<int> absent;
  struct Case {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"literal", Value::Of("a\"b"), R"({"v": "a\"b"})"},
      {"string_view", Value::Of(std::string_view("sv")), R"({"v": "sv"})"},
      {"pointer", Value::Of(&text), R"({"v": "x"})"},
      {"null pointer", Value::Of(none), R"({"v": null})"},
      {"nullptr", Value::Of(nullptr), R"({"v": null})"},
      {"absent optional", Value::Of(absent), R"({"v": null})"},
      {"bool", Value::Of(false), R"({"v": false})"},
      {"int", Value::Of(7), R"({"v": {"$numberInt": "7"}})"},
      {"int64", Value::Of(std::int64_t{7}), R"({"v": {"$numberLong": "7"}})"},
      {"uint64 max keeps its bits", Value::Of(UINT64_MAX), R"({"v": {"$numberLong": "-1"}})"},
      {"list", Value::Of(std::vector<std::string>{"a", "b"}), R"({"v": ["a", "b"]})"},
      {"empty list", Value::Of(std::vector<std::string>{}), R"({"v": []})"},
      {"time", Value::Of(shared::record::Time(std::chrono::milliseconds(1500))),
       R"({"v": {"$date": {"$numberLong": "1500"}}})"},
  };
  for (const auto& c : cases) {
    // A failed encoding also yields null, so without this check the null cases could pass by
    // mistake.
    EXPECT_EQ(c.value.err(), nullptr) << c.name;
    EXPECT_EQ(Wrapped(c.value), Expected(c.want)) << c.name;
  }
}

TEST(Value, EmbedsDocumentsAndCopiesIndependently) {
  auto inner = Doc::FromJson(R"({"k": [1, {"x": "y"}]})");
  ASSERT_TRUE(inner.ok());
  Value v = Value::Of(*inner);
  Value copy = v;
  Value moved = std::move(v);
  EXPECT_TRUE(v.IsNull());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(Wrapped(copy), Expected(R"({"v": {"k": [1, {"x": "y"}]}})"));
  EXPECT_EQ(Wrapped(moved), Wrapped(copy));
}

}  // namespace
}  // namespace kova::dal::queries
