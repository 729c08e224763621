// The event log double of mocks_logs.h: its mocked methods compiled once.
#include "pkg/dal/mgo/mocks_logs.h"

KOVA_MOCK_DOUBLE(MockEventLogsRepository, KOVA_EVENT_LOGS_REPOSITORY_MOCKS);
