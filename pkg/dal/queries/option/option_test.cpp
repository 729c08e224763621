/*
 * Applies finders through NewFindOptions and compares the encoded options with expected canonical
 * JSON. Tables cover single settings, sort requests, paging and page counts; the last two tests
 * look at the find-one form and at fields set directly on Find. The checks inside the loops do not
 * end the test, so one failing row leaves the others running, and the text after << tells which
 * row it was.
 */
#include "pkg/dal/queries/option/option.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/dal/queries/option/page.h"

namespace kova::dal::queries::option {
namespace {

std::string Canon(std::string_view json) {
  auto d = Doc::FromJson(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? d->CanonicalJson() : "";
}

// The two lists differ on createdAt. "createdAtDesc" is therefore unknown to this one and falls
// back to 1, while the audit list allows it and gives -1.
constexpr std::string_view kUserSort[] = {"userID", "firstName", "lastName", "department"};
// The dotted entry is compared as one whole name, never split at the dot.
constexpr std::string_view kAuditSort[] = {"deviceInfo.id", "auditAction", "createdAt"};

TEST(FindOptions, SettingsGiveTheirOptionsDocument) {
  // In the expected JSON, limit and skip appear as $numberLong because Find holds them in 64 bits;
  // sort and projection values are appended as 32-bit integers and stay plain numbers. An expected
  // {} means that no finder in the row set an option.
  struct Case {
    const char* name;
    std::vector<FinderRef> finders;
    const char* want;
  } cases[] = {
      {"none", {}, "{}"},
      {"limit and skip", {Limit(20), Skip(40)}, R"({"limit":{"$numberLong":"20"},"skip":{"$numberLong":"40"}})"},
      {"limit 0, negative or absent unset", {Limit(0), Limit(-5), Limit(std::nullopt), Skip(0)}, "{}"},
      {"a later limit replaces an earlier one", {Limit(5), Limit(7)}, R"({"limit":{"$numberLong":"7"}})"},
      {"asc", {Sort("name").Asc()}, R"({"sort":{"name":1}})"},
      {"desc", {Sort("name").Desc()}, R"({"sort":{"name":-1}})"},
      {"ascending by two fields", {AscendingBy({"createdAt", "sequence"})}, R"({"sort":{"createdAt":1,"sequence":1}})"},
      {"empty sort field sets nothing", {Sort("").Asc(), Sort("").Desc()}, "{}"},
      {"request desc on an allowed field", {Sort("firstNameDesc").Match(kUserSort)}, R"({"sort":{"firstName":-1}})"},
      {"request asc on an allowed field", {Sort("userIDAsc").Match(kUserSort)}, R"({"sort":{"userID":1}})"},
      {"request without suffix sets no sort", {Sort("firstName").Match(kUserSort)}, "{}"},
      {"empty request sets no sort", {Sort("").Match(kUserSort)}, "{}"},
      {"suffix case matters", {Sort("firstNamedesc").Match(kUserSort)}, "{}"},
      {"field not allowed falls back to createdAt ascending",
       {Sort("emailAddrAsc").Match(kUserSort)},
       R"({"sort":{"createdAt":1}})"},
      {"createdAt not in the user list", {Sort("createdAtDesc").Match(kUserSort)}, R"({"sort":{"createdAt":1}})"},
      {"createdAt in the audit list", {Sort("createdAtDesc").Match(kAuditSort)}, R"({"sort":{"createdAt":-1}})"},
      {"dotted allowed field", {Sort("deviceInfo.idAsc").Match(kAuditSort)}, R"({"sort":{"deviceInfo.id":1}})"},
      {"suffix alone names the empty field", {Sort("Asc").Match(kUserSort)}, R"({"sort":{"createdAt":1}})"},
      {"field case matters", {Sort("FirstNameAsc").Match(kUserSort)}, R"({"sort":{"createdAt":1}})"},
      {"returning leaves out _id",
       {Returning("userID", "firstName")},
       R"({"projection":{"userID":1,"firstName":1,"_id":0}})"},
      {"returning _id when named", {Returning("_id", "name")}, R"({"projection":{"_id":1,"name":1}})"},
      {"returning nothing sets no projection", {Returning(std::vector<std::string>{})}, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewFindOptions(c.finders).FindOpts().CanonicalJson(), Canon(c.want)) << c.name;
  }
}

TEST(FindOptions, PagesSkipWhatComesBeforeThemAndNoPageOverflows) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // $numberLong takes its digits as a JSON string, so the largest value is spliced into the
  // expected text.
  const std::string most = std::to_string(kMax);
  // The large rows reach the same skip by two routes. Page 2 with size kMax gives 1 x kMax, which
  // just fits, while 2^62 pages of 20 and kMax pages of kMax overflow and are capped at kMax.
  struct Case {
    const char* name;
    std::int64_t page, size;
    std::string want;
  } cases[] = {
      {"first page", 1, 20, R"({"limit":{"$numberLong":"20"}})"},
      {"page 0 is the first", 0, 20, R"({"limit":{"$numberLong":"20"}})"},
      {"third page", 3, 10, R"({"limit":{"$numberLong":"10"},"skip":{"$numberLong":"20"}})"},
      {"no size, no limit", 5, 0, "{}"},
      {"negative page and size", -3, -1, "{}"},
      {"a page past every list", std::int64_t{1} << 62, 20,
       R"({"limit":{"$numberLong":"20"},"skip":{"$numberLong":")" + most + R"("}})"},
      {"a size past every list", 2, kMax,
       R"({"limit":{"$numberLong":")" + most + R"("},"skip":{"$numberLong":")" + most + R"("}})"},
      {"both at the top", kMax, kMax,
       R"({"limit":{"$numberLong":")" + most + R"("},"skip":{"$numberLong":")" + most + R"("}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewFindOptions(Page(c.page, c.size)).FindOpts().CanonicalJson(), Canon(c.want)) << c.name;
  }
  // Rows of count, size and expected pages. Sizes 0 and -2 must give 0 instead of being used as a
  // divisor, and kMax by kMax must give 1, although the sum of the two would not fit in 64 bits.
  struct Count {
    std::int64_t count, size, pages;
  } counts[] = {{0, 20, 0},      {21, 10, 3},     {20, 10, 2},         {5, 0, 0},   {5, -2, 0},
                {kMax, kMax, 1}, {kMax, 1, kMax}, {kMax - 1, kMax, 1}, {3, kMax, 1}};
  for (const auto& c : counts) EXPECT_EQ(PagesCount(c.count, c.size), c.pages) << c.count << " / " << c.size;
}

TEST(FindOptions, FindOneLeavesOutTheLimit) {
  auto f = NewFindOptions(Limit(3), Skip(2), Sort("a").Desc(), Returning("a"));
  EXPECT_EQ(f.FindOneOpts().CanonicalJson(),
            Canon(R"({"projection":{"a":1,"_id":0},"skip":{"$numberLong":"2"},"sort":{"a":-1}})"));
  // Runs after FindOneOpts on the same object: limit 3 is still present, so the find-one form did
  // not alter f.
  EXPECT_EQ(f.FindOpts().CanonicalJson(),
            Canon(R"({"limit":{"$numberLong":"3"},"projection":{"a":1,"_id":0},"skip":{"$numberLong":"2"},)"
                  R"("sort":{"a":-1}})"));
}

TEST(FindOptions, OtherOptionsUseTheDriverNames) {
  // Fields can be set without a finder. The struct keeps no trace of the order of assignment, so
  // BatchSize may be set after MaxTimeMS.
  Find f;
  f.MaxTimeMS = 1500;
  f.BatchSize = 10;
  f.NoCursorTimeout = true;
  EXPECT_EQ(f.FindOpts().CanonicalJson(),
            Canon(R"({"batchSize":10,"maxTimeMS":{"$numberLong":"1500"},"noCursorTimeout":true})"));
}

}  // namespace
}  // namespace kova::dal::queries::option
