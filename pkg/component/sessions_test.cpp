/*
 * Checks against a real collection that a session is stored under a digest of its cookie. One
 * session goes through create, lookup, refresh and delete, and the raw record is read in between,
 * past the component that wrote it. The steps build on each other, so the asserts stop the test
 * where a later step would have nothing to work on.
 */
#include "pkg/component/sessions.h"

#include <gtest/gtest.h>

#include "pkg/component/tokens.h"
#include "pkg/dal/mgo/devdb_fixture.h"

namespace kova::component {
namespace {

using SessionsTest = dal::mgo::testing::StorageTest;

TEST_F(SessionsTest, StoresOnlyTheCookiesDigestAndFindsTheSessionByTheCookie) {
  // What the stored record holds, read straight from the collection.
  auto StoredCookie = [this]() -> std::string {
    auto all = All("kova", "sessions");
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    bson_iter_t it;
    if (!bson_iter_init_find(&it, all[0].get(), "cookie") || !BSON_ITER_HOLDS_UTF8(&it)) return {};
    return bson_iter_utf8(&it, nullptr);
  };
  auto storage = Open();
  ASSERT_TRUE(storage);
  auto sessions = NewSessionsComponent(storage, log_);
  auto ctx = context::Background();
  auto cookie = sessions->Create(ctx, "user0000000000000001");
  ASSERT_TRUE(cookie.ok()) << errors::Text(cookie.err());
  EXPECT_EQ(cookie->size(), 36u);

  const std::string stored = StoredCookie();
  EXPECT_EQ(stored, *TokenDigest(*cookie));
  EXPECT_EQ(stored.find(*cookie), std::string::npos);

  auto found = sessions->Get(ctx, *cookie);
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->UserID, "user0000000000000001");
  // The record passed back already carries the digest in its `Cookie`. An Update that digested it
  // again would change the stored value and lose the session.
  auto refreshed = sessions->Update(ctx, **found);
  ASSERT_TRUE(refreshed.ok());
  EXPECT_EQ(StoredCookie(), stored) << "a refresh keeps the digest";

  auto presented = sessions->Get(ctx, stored);
  ASSERT_TRUE(presented.ok());
  EXPECT_FALSE(*presented) << "the stored value is no cookie";

  ASSERT_EQ(sessions->Delete(ctx, *cookie), nullptr);
  EXPECT_TRUE(All("kova", "sessions").empty());
}

}  // namespace
}  // namespace kova::component
