/*
 * Exercises user management and reconnection against the database that the fixture opens, and
 * checks that the repository mocks can replace the storage. The long test depends on its order:
 * the ops user is created, its password is changed, and only then do the old and new passwords
 * tell a refused reconnection from an accepted one.
 */
#include <gmock/gmock.h>

#include "pkg/dal/mgo/devdb_fixture.h"
#include "pkg/dal/mgo/mocks_users.h"

namespace kova::dal::mgo {
namespace {

using testing::StorageTest;
namespace filter = queries::filter;

class CommanderTest : public StorageTest {
 protected:
  Ctx ctx = context::Background();
  std::int64_t Users(const PersistentPtr& s) {
    // A failed count yields -1, which can't equal an expected number of users, so the caller's
    // check fails too.
    auto n = s->Users()->CountDocuments(ctx, filter::NewFilters());
    EXPECT_TRUE(n.ok()) << errors::Text(n.err());
    return n.ok() ? *n : -1;
  }
};

TEST_F(CommanderTest, CreateUserChangePasswordAndReconnect) {
  auto s = Open();
  ASSERT_TRUE(s);
  auto cmd = s->Commander();
  ASSERT_EQ(cmd->CreateUser(ctx, "app", "pw-one", "kova", "readWrite"), nullptr);
  EXPECT_EQ(cmd->CreateUser(ctx, "app", "pw-one", "kova", "readWrite"), nullptr) << "51003 counts as success";
  Command("admin",
          testing::J(R"({"createUser": "ops", "pwd": "ops-one", "roles": [{"role": "root", "db": "admin"}]})"));
  ASSERT_EQ(cmd->ChangePassword(ctx, "ops", "ops-two"), nullptr);
  auto missing = cmd->ChangePassword(ctx, "nobody", "x");
  ASSERT_NE(missing, nullptr);
  // The failure for an absent user must be a server error, but not the code that CreateUser
  // accepts as success.
  EXPECT_FALSE(checkCommandError(missing, userExistErrCode));
  ASSERT_TRUE(AsDriverError(missing));
  EXPECT_TRUE(AsDriverError(missing)->IsServerError())
      << AsDriverError(missing)->domain() << " " << errors::Text(missing);

  auto users = s->Users();  // obtained before the reconnection
  models::User u;
  ASSERT_TRUE(users->InsertOne(ctx, u).ok());
  DB before = s->ProdDB();
  auto wrong = cmd->Reconnect(ctx, "kova", "ops", "ops-one");
  ASSERT_NE(wrong, nullptr);
  EXPECT_THAT(errors::Text(wrong), ::testing::HasSubstr("Authentication failed"));
  // A refused login must leave the old database in place, and the repository still counts its one
  // user.
  EXPECT_EQ(s->ProdDB(), before);
  EXPECT_EQ(Users(s), 1);

  ASSERT_EQ(cmd->Reconnect(ctx, "kova", "ops", "ops-two"), nullptr);
  EXPECT_NE(s->ProdDB(), before);
  u.UserID = "second";
  // The repository obtained earlier must follow the storage to the new database without being
  // fetched again.
  auto after = users->InsertOne(ctx, u);
  ASSERT_TRUE(after.ok()) << errors::Text(after.err());
  EXPECT_EQ(Users(s), 2);
  // Two attempts name kova, the refused one and the accepted one, and both are logged.
  EXPECT_EQ(log_->Count(logger::Level::Info, "[Commander] reconnect to { kova }"), 2u);
}

TEST_F(CommanderTest, UnknownDatabaseNameChangesNothing) {
  auto s = Open();
  ASSERT_TRUE(s);
  DB before = s->ProdDB();
  EXPECT_EQ(s->Commander()->Reconnect(ctx, "other", "root", "x"), ErrUnknownDatabaseName);
  EXPECT_EQ(s->ProdDB(), before);
  EXPECT_EQ(s->Users()->Handle().db(), before);
}

TEST(MocksTest, StandInForTheStorage) {
  auto users = std::make_shared<MockUsersRepository>();
  MockPersistent p;
  EXPECT_CALL(p, Users()).WillOnce(::testing::Return(users));
  EXPECT_CALL(*users, ExistOne(::testing::_, ::testing::_)).WillOnce(::testing::Return(Result<bool>(true)));
  auto r = p.Users()->ExistOne(context::Background(), filter::NewFilters());
  EXPECT_TRUE(r.ok() && *r);
}

}  // namespace
}  // namespace kova::dal::mgo
