// The audit and event log doubles of mocks_logs.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_logs.h"

KOVA_MOCK_DOUBLE(MockAuditLogsRepository, KOVA_AUDIT_LOGS_REPOSITORY_MOCKS);
KOVA_MOCK_DOUBLE(MockEventLogsRepository, KOVA_EVENT_LOGS_REPOSITORY_MOCKS);
