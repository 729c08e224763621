/*
 * Checks how Delete treats users depending on what happened to their removal at the terminals,
 * using mocked clients and repositories. A removal that was sent or queued lets the user be
 * deleted from storage, while one that reached neither keeps the user and returns its id. The
 * flags given to Service tell, per terminal, whether it can be reached.
 */
#include "pkg/component/users.h"

#include <gtest/gtest.h>

#include "pkg/component/users_service_test.h"
#include "pkg/integrations/failure.h"

namespace kova::component::users_fixture {
namespace {

// A definite refusal is not queued for another try and does not fail the call. The warning lists
// the userIDs 1 and 2, not the record ids u1 and u2.
TEST(UsersDelete, ARefusedRemovalIsAWarningNamingItsUsers) {
  Service s({true});
  EXPECT_CALL(*s.clients[0], UsersDeleteSend(_, _))
      .WillOnce(Return(integrations::Refusal(errors::New("request responded with status code: 400"))));
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "1"), Person("u2", "2")}, std::nullopt);
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(s.queued.empty());
  EXPECT_EQ(s.log->Count(logger::Level::Warn, "device dev0 refused to remove users 1, 2"), 1u);
}

TEST(UsersDelete, UsersStayStoredWhenTheirRemovalReachedNoTerminalNorQueue) {
  Service s({false});
  // With the only terminal unreachable, the queue is the last way out; its failure leaves both
  // users without a removal, so DeleteMany must not run.
  s.queueFails = errors::New("disk full");
  EXPECT_CALL(*s.users, DeleteMany(_, _)).Times(0);
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "1"), Person("u2", "2")}, std::nullopt);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, (std::vector<std::string>{"u1", "u2"}));
}

TEST(UsersDelete, RemovedOrQueuedUsersAreDeleted) {
  Service s({true, false});
  EXPECT_CALL(*s.clients[0], UsersDeleteSend(_, _)).WillOnce(Return(nullptr));
  EXPECT_CALL(*s.users, DeleteMany(_, _)).WillOnce(Return(nullptr));
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "1")}, std::nullopt);
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->empty());
  // The first terminal takes the removal directly, so the single queued event belongs to the
  // second.
  ASSERT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.queued[0].Event.Type, models::UserDelete);
}

// The administrator stands second in the list, so the whole list has to be checked before the
// first user is removed anywhere.
TEST(UsersDelete, AdministratorsAreRefusedBeforeAnyTerminalIsAsked) {
  Service s({true});
  models::User admin = Person("a1", "1");
  admin.IsAdmin = true;
  EXPECT_CALL(*s.root, WithOptions(_)).Times(0);
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "2"), admin}, std::nullopt);
  EXPECT_TRUE(errors::IsCause(failed.err(), {Code::DeleteAdministrator}));
}

}  // namespace
}  // namespace kova::component::users_fixture
