#include "pkg/component/users.h"

#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks_devices.h"
#include "pkg/dal/mgo/mocks_logs.h"
#include "pkg/dal/mgo/mocks_users.h"
#include "pkg/integrations/failure.h"
#include "pkg/integrations/mocks.h"
#include "pkg/logger/testing.h"

namespace kova::component {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
namespace mgo = dal::mgo;
using errors::cause::Code;

using integrations::MockIntegrator;

models::Device Terminal(std::string id) {
  models::Device d;
  d.ID = std::move(id);
  d.Status = std::string(models::kDeviceActivated);
  d.Availability = std::string(models::kAvailabilityOnline);
  return d;
}

models::User Person(std::string id, std::string userID) {
  models::User u;
  u.ID = std::move(id);
  u.UserID = std::move(userID);
  return u;
}

// A users service over mocks: the activated terminals, one client per terminal (none for an
// unreachable one), the terminals with changes already queued, and the pending-change writes.
struct Service {
  std::shared_ptr<NiceMock<mgo::MockPersistent>> storage = std::make_shared<NiceMock<mgo::MockPersistent>>();
  std::shared_ptr<NiceMock<mgo::MockDevicesRepository>> devices =
      std::make_shared<NiceMock<mgo::MockDevicesRepository>>();
  std::shared_ptr<NiceMock<mgo::MockUsersRepository>> users = std::make_shared<NiceMock<mgo::MockUsersRepository>>();
  std::shared_ptr<NiceMock<mgo::MockEventLogsRepository>> events =
      std::make_shared<NiceMock<mgo::MockEventLogsRepository>>();
  std::shared_ptr<NiceMock<MockIntegrator>> root = std::make_shared<NiceMock<MockIntegrator>>();
  std::vector<std::shared_ptr<NiceMock<MockIntegrator>>> clients;
  std::mutex mu;
  std::vector<models::EventLog> queued;
  std::vector<std::string> pendingFor;  // terminals holding changes queued before
  errors::error pendingFails;           // the queue cannot be read
  errors::error queueFails;
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  UsersComponentPtr svc;

  explicit Service(const std::vector<bool>& reachable) {
    models::Devices list;
    for (std::size_t i = 0; i < reachable.size(); ++i) {
      list.push_back(Terminal("dev" + std::to_string(i)));
      clients.push_back(std::make_shared<NiceMock<MockIntegrator>>());
    }
    ON_CALL(*storage, Devices()).WillByDefault(Return(devices));
    ON_CALL(*storage, Users()).WillByDefault(Return(users));
    ON_CALL(*storage, EventLogs()).WillByDefault(Return(events));
    ON_CALL(*devices, Find(_, _, _)).WillByDefault(Return(errors::Result<models::Devices>(list)));
    // Terminals are served in parallel: each gets the client of its own id.
    ON_CALL(*root, WithOptions(_)).WillByDefault([this, reachable](const integrations::CallOptions& o) {
      const std::size_t i = std::stoul(o.device->ID.substr(3));
      if (!reachable[i])
        return errors::Result<integrations::IntegratorPtr>(errors::error(errors::Cause(Code::DeviceOffline)));
      return errors::Result<integrations::IntegratorPtr>(integrations::IntegratorPtr(clients[i]));
    });
    // One row per terminal with changes queued, however many it holds.
    ON_CALL(*events, Distinct(_, _, "deviceID")).WillByDefault([this](const auto&, const auto&, const auto&) {
      if (pendingFails) return errors::Result<std::vector<std::string>>(pendingFails);
      return errors::Result<std::vector<std::string>>(pendingFor);
    });
    ON_CALL(*events, Insert(_, _)).WillByDefault([this](const auto&, const models::EventLog& e) {
      std::lock_guard lock(mu);
      if (queueFails) return errors::Result<std::string>(queueFails);
      queued.push_back(e);
      return errors::Result<std::string>(std::string("e") + std::to_string(queued.size()));
    });
    svc = NewUsersComponent({.storage = storage,
                             .integrator = root,
                             .events = NewEventLogComponent(storage, nullptr, root, log),
                             .logger = log});
  }
};

TEST(UsersPush, UnreachableTerminalsGetTheWholeChangeQueued) {
  Service s({true, false});
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _)).WillOnce(Return(nullptr));
  EXPECT_EQ(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
  ASSERT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.queued[0].Event.Type, models::UserCreate);
}

TEST(UsersPush, ARefusalIsReportedAndNotQueuedTransientFailuresAreQueued) {
  Service s({true, true, true, true});
  auto status = [](const char* text) {
    return errors::WithCause(errors::Wrap(errors::New(text)), Code::DeviceNotRespond);
  };
  EXPECT_CALL(*s.clients[0], UserUpdateSend(_, _)).WillOnce(Return(errors::Cause(Code::CardIDExists)));
  EXPECT_CALL(*s.clients[1], UserUpdateSend(_, _)).WillOnce(Return(errors::Cause(Code::DeviceNotRespond)));
  EXPECT_CALL(*s.clients[2], UserUpdateSend(_, _)).WillOnce(Return(status("request responded with status code: 503")));
  EXPECT_CALL(*s.clients[3], UserUpdateSend(_, _))
      .WillOnce(Return(
          errors::WithCause(errors::Wrap(integrations::Refusal(errors::New("request responded with status code: 400"))),
                            Code::DeviceNotRespond)));
  auto err = s.svc->UserUpdateSendAll(context::Background(), Person("u1", "1"), std::nullopt);
  EXPECT_NE(errors::Text(err).find("Card with this Card ID already exists"), std::string::npos) << errors::Text(err);
  EXPECT_NE(errors::Text(err).find("status code: 400"), std::string::npos) << errors::Text(err);
  EXPECT_EQ(errors::Text(err).find("status code: 503"), std::string::npos) << errors::Text(err);
  ASSERT_EQ(s.queued.size(), 2u) << "what a replay may still deliver is queued";
  EXPECT_EQ(s.queued[0].Event.Type, models::UserUpdate);
  EXPECT_EQ(s.log->Count(logger::Level::Warn, " refused user 1 (user_update), not queued"), 2u)
      << "each refusal is a warning naming the terminal and the change";
}

// A change pushed past changes still queued for a terminal would reach it before them: a queued
// update replayed after a direct removal puts the removed user back on the terminal. Such a
// terminal gets the change queued behind the others, whatever its kind; the others get it now.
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
    Service s({true, true});
    s.pendingFor = {"dev0"};
    for (auto& client : s.clients) {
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

// Without the queue's state a direct push could pass queued changes: each terminal gets it queued.
TEST(UsersPush, AnUnreadableQueueQueuesTheChangeForEveryTerminal) {
  Service s({true, true});
  s.pendingFails = errors::New("server selection timeout");
  for (auto& client : s.clients) EXPECT_CALL(*client, UserCreateSend(_, _)).Times(0);
  EXPECT_EQ(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
  ASSERT_EQ(s.queued.size(), 2u);
  EXPECT_EQ(s.log->Count(logger::Level::Error, "could not read the queued changes"), 1u);
}

TEST(UsersDelete, ARefusedRemovalIsAWarningNamingItsUsers) {
  Service s({true});
  EXPECT_CALL(*s.clients[0], UsersDeleteSend(_, _))
      .WillOnce(Return(integrations::Refusal(errors::New("request responded with status code: 400"))));
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "1"), Person("u2", "2")}, std::nullopt);
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(s.queued.empty());
  EXPECT_EQ(s.log->Count(logger::Level::Warn, "device dev0 refused to remove users 1, 2"), 1u);
}

// Sending to one terminal (as an activation does) queues every user it does not take, a refused
// card included, and fails only when a change cannot be queued.
TEST(UsersPush, OneTerminalGetsEveryUserItDoesNotTakeQueued) {
  Service s({true});
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _))
      .WillOnce(Return(errors::Cause(Code::CardIDExists)))
      .WillOnce(Return(nullptr))
      .WillOnce(Return(errors::Cause(Code::DeviceNotRespond)));
  integrations::IntegratorPtr client = s.clients[0];
  auto err = s.svc->UsersCreateSend(context::Background(), "dev0",
                                    {Person("u1", "1"), Person("u2", "2"), Person("u3", "3")}, client);
  EXPECT_EQ(err, nullptr) << errors::Text(err);
  ASSERT_EQ(s.queued.size(), 2u);
  for (const auto& q : s.queued) {
    EXPECT_EQ(q.Event.Type, models::UserCreate);
    EXPECT_EQ(q.DeviceID, "dev0");
  }
  s.queueFails = errors::New("disk full");
  EXPECT_CALL(*s.clients[0], UserCreateSend(_, _)).WillOnce(Return(errors::Cause(Code::CardIDExists)));
  EXPECT_NE(s.svc->UsersCreateSend(context::Background(), "dev0", {Person("u1", "1")}, client), nullptr);
}

TEST(UsersPush, AChangeThatCanBeNeitherSentNorQueuedFails) {
  Service s({false});
  s.queueFails = errors::New("disk full");
  EXPECT_NE(s.svc->UserCreateSendAll(context::Background(), Person("u1", "1"), std::nullopt), nullptr);
}

TEST(UsersDelete, UsersStayStoredWhenTheirRemovalReachedNoTerminalNorQueue) {
  Service s({false});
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
  ASSERT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.queued[0].Event.Type, models::UserDelete);
}

TEST(UsersDelete, AdministratorsAreRefusedBeforeAnyTerminalIsAsked) {
  Service s({true});
  models::User admin = Person("a1", "1");
  admin.IsAdmin = true;
  EXPECT_CALL(*s.root, WithOptions(_)).Times(0);
  auto failed = s.svc->Delete(context::Background(), {Person("u1", "2"), admin}, std::nullopt);
  EXPECT_TRUE(errors::IsCause(failed.err(), {Code::DeleteAdministrator}));
}

}  // namespace
}  // namespace kova::component
