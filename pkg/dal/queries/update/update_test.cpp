/*
 * Runs update steps through NewUpdate and compares the resulting document with expected JSON,
 * together with the error and the whole-record flag. A small record type serves the whole-record
 * cases, and a second test checks how 64-bit numbers and times are encoded.
 */
#include "pkg/dal/queries/update/update.h"

#include <gtest/gtest.h>

namespace kova::dal::queries::update {
namespace {

namespace rec = shared::record;

std::string Canon(std::string_view json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

// ID is stored as "_id". Tags is nullable, so an empty list is expected as null, not as an empty
// array.
struct Item {
  std::string ID;
  std::string Name;
  std::vector<std::string> Tags;
  static constexpr auto fields = rec::Fields(rec::F<&Item::ID>("id").bson("_id"), rec::F<&Item::Name>("name"),
                                             rec::F<&Item::Tags>("tags").nullable());
};

TEST(Updates, StepsGiveOneDocument) {
  // A typed null pointer, because Set deduces its type from the argument; it stands for an absent
  // value.
  const std::string* none = nullptr;
  struct Case {
    const char* name;
    std::vector<UpdaterRef> steps;
    const char* want;
    // True for rows with a Model step; a single-field set after it does not clear the flag.
    bool whole;
  } cases[] = {
      {"none", {}, "{}", false},
      {"sets merged into one $set, in order",
       {Field("a").Set(1), Field("b").Set("x")},
       R"({"$set":{"a":1,"b":"x"}})",
       false},
      {"no value sets null", {Field("a").Set(none)}, R"({"$set":{"a":null}})", false},
      {"dotted path", {Field("namedConfig.name").Set("t")}, R"({"$set":{"namedConfig.name":"t"}})", false},
      {"a field set twice keeps its place and the later value",
       {Field("a").Set(1), Field("b").Set(2), Field("a").Set(3)},
       R"({"$set":{"a":3,"b":2}})",
       false},
      {"model sets every field, _id included",
       {Model(Item{"id1", "n", {}})},
       R"({"$set":{"_id":"id1","name":"n","tags":null}})",
       true},
      {"model and a set share the $set",
       {Model(Item{"id1", "n", {"t"}}), Field("updatedAt").Set(false)},
       R"({"$set":{"_id":"id1","name":"n","tags":["t"],"updatedAt":false}})",
       true},
      {"unset",
       {Field("passphrase").Unset(), Field("a").Set(1)},
       R"({"$unset":{"passphrase":""},"$set":{"a":1}})",
       false},
  };
  for (const auto& c : cases) {
    Update u = NewUpdate(c.steps);
    EXPECT_EQ(u.err(), nullptr) << c.name;
    EXPECT_EQ(u.BsonD().CanonicalJson(), Canon(c.want)) << c.name;
    EXPECT_EQ(u.WholeRecord(), c.whole) << c.name;
  }
}

TEST(Updates, ValuesKeepTheirBsonTypes) {
  using namespace std::chrono;
  // BSON integers are signed, so the 64 one-bits of UINT64_MAX read back as -1. The time is
  // counted in milliseconds: 86400000 is one day after the epoch.
  auto u = NewUpdate(Field("n").Set(std::int64_t{5}), Field("m").Set(UINT64_MAX),
                     Field("t").Set(rec::Time(milliseconds(86400000))));
  EXPECT_EQ(u.BsonD().CanonicalJson(), Canon(R"({"$set":{"n":{"$numberLong":"5"},"m":{"$numberLong":"-1"},)"
                                             R"("t":{"$date":{"$numberLong":"86400000"}}}})"));
}

}  // namespace
}  // namespace kova::dal::queries::update
