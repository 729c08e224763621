// The audit log double of mocks_logs.h: its mocked methods compiled once.
#include "pkg/dal/mgo/mocks_logs.h"

KOVA_MOCK_DOUBLE(MockAuditLogsRepository, KOVA_AUDIT_LOGS_REPOSITORY_MOCKS);
