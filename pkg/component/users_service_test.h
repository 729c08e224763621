#pragma once
// The users service over mocks that the users push and delete tests share; its constructor is
// compiled once, in users_service_test.cpp.
#include <gmock/gmock.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/component/users.h"
#include "pkg/dal/mgo/mocks_devices.h"
#include "pkg/dal/mgo/mocks_logs.h"
#include "pkg/dal/mgo/mocks_users.h"
#include "pkg/integrations/mocks.h"
#include "pkg/logger/testing.h"

namespace kova::component::users_fixture {

using errors::cause::Code;
using integrations::MockIntegrator;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;
namespace mgo = dal::mgo;

// A user with the given record id and terminal user id.
models::User Person(std::string id, std::string userID);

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

  explicit Service(const std::vector<bool>& reachable);
};

}  // namespace kova::component::users_fixture
