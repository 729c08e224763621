// The doubles' constructors and destructors, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

MockAuditLogsRepository::MockAuditLogsRepository() = default;
MockAuditLogsRepository::~MockAuditLogsRepository() = default;
MockDeviceConfigTemplateRepository::MockDeviceConfigTemplateRepository() = default;
MockDeviceConfigTemplateRepository::~MockDeviceConfigTemplateRepository() = default;
MockDevicesRepository::MockDevicesRepository() = default;
MockDevicesRepository::~MockDevicesRepository() = default;
MockEventLogsRepository::MockEventLogsRepository() = default;
MockEventLogsRepository::~MockEventLogsRepository() = default;
MockSessionsRepository::MockSessionsRepository() = default;
MockSessionsRepository::~MockSessionsRepository() = default;
MockSystemSettingsRepository::MockSystemSettingsRepository() = default;
MockSystemSettingsRepository::~MockSystemSettingsRepository() = default;
MockTransactionLogsRepository::MockTransactionLogsRepository() = default;
MockTransactionLogsRepository::~MockTransactionLogsRepository() = default;
MockUsersRepository::MockUsersRepository() = default;
MockUsersRepository::~MockUsersRepository() = default;
MockWiegandInSettingsRepository::MockWiegandInSettingsRepository() = default;
MockWiegandInSettingsRepository::~MockWiegandInSettingsRepository() = default;
MockCommanderRepository::MockCommanderRepository() = default;
MockCommanderRepository::~MockCommanderRepository() = default;
MockPersistent::MockPersistent() = default;
MockPersistent::~MockPersistent() = default;

}  // namespace kova::dal::mgo
