/*
 * Checks what the users service does with each way a terminal can answer a push: taken, refused,
 * failed for now, unreachable, or still holding older changes. Each test sets the answers of the
 * mock clients, pushes a change, then compares the returned error with what was written to the
 * queue. The pushes to all terminals report refusals, whereas the push to one terminal queues
 * them.
 */
#include "pkg/component/users.h"

#include <gtest/gtest.h>

#include "pkg/component/users_service_test.h"
#include "pkg/integrations/failure.h"

namespace kova::component::users_fixture {
namespace {

TEST(UsersPush, UnreachableTerminalsGetTheWholeChangeQueued) {
  Service s({true, false});
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _)).WillOnce(Return(nullptr));
  // The null result shows that queueing for dev1 counts as success.
  EXPECT_EQ(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
  ASSERT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.queued[0].Event.Type, models::UserCreate);
}

TEST(UsersPush, ARefusalIsReportedAndNotQueuedTransientFailuresAreQueued) {
  // In order, the four terminals answer with a card clash, no response, a plain 503 and a 400
  // marked as a refusal.
  Service s({true, true, true, true});
  // Builds a failure without the refusal mark, so the status in its text must not be enough to
  // make it one.
  auto status = [](const char* text) {
    return errors::WithCause(errors::Wrap(errors::New(text)), Code::DeviceNotRespond);
  };
  EXPECT_CALL(*s.clients[0], UserUpdateSend(_, _)).WillOnce(Return(errors::Cause(Code::CardIDExists)));
  EXPECT_CALL(*s.clients[1], UserUpdateSend(_, _)).WillOnce(Return(errors::Cause(Code::DeviceNotRespond)));
  EXPECT_CALL(*s.clients[2], UserUpdateSend(_, _)).WillOnce(Return(status("request responded with status code: 503")));
  // This error has the same cause as the 503 one; the Refusal mark under the two wrappings is what
  // sets it apart, so it must be found through them.
  EXPECT_CALL(*s.clients[3], UserUpdateSend(_, _))
      .WillOnce(Return(
          errors::WithCause(errors::Wrap(integrations::Refusal(errors::New("request responded with status code: 400"))),
                            Code::DeviceNotRespond)));
  auto err = s.svc->UserUpdateSendAll(context::Background(), Person("u1", "1"), std::nullopt);
  EXPECT_NE(errors::Text(err).find("Card with this Card ID already exists"), std::string::npos) << errors::Text(err);
  EXPECT_NE(errors::Text(err).find("status code: 400"), std::string::npos) << errors::Text(err);
  // The 503 was queued, and a queued failure is not passed on to the caller.
  EXPECT_EQ(errors::Text(err).find("status code: 503"), std::string::npos) << errors::Text(err);
  // The two entries belong to the second and third terminals; no index is tied to either, since
  // parallel tasks may queue in any order.
  ASSERT_EQ(s.queued.size(), 2u) << "what a replay may still deliver is queued";
  EXPECT_EQ(s.queued[0].Event.Type, models::UserUpdate);
  EXPECT_EQ(s.log->Count(logger::Level::Warn, " refused user 1 (user_update), not queued"), 2u)
      << "each refusal is a warning naming the terminal and the change";
}

TEST(UsersPush, ATerminalWithQueuedChangesGetsTheNextOneQueuedBehindThem) {
  const auto user = Person("u1", "1");
  struct Case {
    models::EventType kind;
    std::function<errors::error(Service&)> push;
  };
  const std::vector<Case> cases{
      {models::UserCreate,
       [&](Service& s) { return s.svc->UserCreateSendAll(context::Background(), user, std::nullopt); }},
      {models::UserUpdate,
       [&](Service& s) { return s.svc->UserUpdateSendAll(context::Background(), user, std::nullopt); }},
      {models::UserDelete,
       [&](Service& s) { return s.svc->Delete(context::Background(), {user}, std::nullopt).err(); }},
  };
  for (const auto& c : cases) {
    // A fresh service per case keeps the queue and the call counts from carrying over.
    Service s({true, true});
    s.pendingFor = {"dev0"};
    for (auto& client : s.clients) {
      // Terminal dev0 must get no call although it is reachable, and dev1 exactly one of the kind
      // under test and none of the other two.
      const int times = client == s.clients[0] ? 0 : 1;
      EXPECT_CALL(*client, UserCreateSend(_, _)).Times(c.kind == models::UserCreate ? times : 0);
      EXPECT_CALL(*client, UserUpdateSend(_, _)).Times(c.kind == models::UserUpdate ? times : 0);
      EXPECT_CALL(*client, UsersDeleteSend(_, _)).Times(c.kind == models::UserDelete ? times : 0);
    }
    EXPECT_EQ(c.push(s), nullptr);
    ASSERT_EQ(s.queued.size(), 1u) << static_cast<int>(c.kind);
    EXPECT_EQ(s.queued[0].DeviceID, "dev0");
    EXPECT_EQ(s.queued[0].Event.Type, c.kind);
  }
}

TEST(UsersPush, AnUnreadableQueueQueuesTheChangeForEveryTerminal) {
  Service s({true, true});
  s.pendingFails = errors::New("server selection timeout");
  for (auto& client : s.clients) EXPECT_CALL(*client, UserCreateSend(_, _)).Times(0);
  EXPECT_EQ(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
  // Both terminals are reachable, yet both get a queue entry, as either might hold older changes.
  ASSERT_EQ(s.queued.size(), 2u);
  // One error, not two: the queue is read once for all terminals together.
  EXPECT_EQ(s.log->Count(logger::Level::Error, "could not read the queued changes"), 1u);
}

TEST(UsersPush, OneTerminalGetsEveryUserItDoesNotTakeQueued) {
  Service s({true});
  // The answers are given in call order: user 1 is refused, user 2 is taken, user 3 gets no
  // response.
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _))
      .WillOnce(Return(errors::Cause(Code::CardIDExists)))
      .WillOnce(Return(nullptr))
      .WillOnce(Return(errors::Cause(Code::DeviceNotRespond)));
  integrations::IntegratorPtr client = s.clients[0];
  auto err = s.svc->UsersCreateSend(context::Background(), "dev0",
                                    {Person("u1", "1"), Person("u2", "2"), Person("u3", "3")}, client);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  // Users 1 and 3 are queued; the refusal is queued as well because UsersCreateSend works with
  // Refusal::Queue.
  ASSERT_EQ(s.queued.size(), 2u);
  for (const auto& q : s.queued) {
    EXPECT_EQ(q.Event.Type, models::UserCreate);
    EXPECT_EQ(q.DeviceID, "dev0");
  }
  s.queueFails = errors::New("disk full");
  // The three answers above are used up, so this newer expectation serves the next call. The
  // refusal now needs a queue write, which fails, and that error must reach the caller.
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _)).WillOnce(Return(errors::Cause(Code::CardIDExists)));
  EXPECT_NE(s.svc->UsersCreateSend(context::Background(), "dev0", {Person("u1", "1")}, client), nullptr);
}

TEST(UsersPush, AChangeThatCanBeNeitherSentNorQueuedFails) {
  // Without a client the queue is the only way left, and its write fails too.
  Service s({false});
  s.queueFails = errors::New("disk full");
  EXPECT_NE(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
}

}  // namespace
}  // namespace kova::component::users_fixture
