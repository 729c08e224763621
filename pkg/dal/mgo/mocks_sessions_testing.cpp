// The session double of mocks_users.h: its mocked methods compiled once.
#include "pkg/dal/mgo/mocks_users.h"

KOVA_MOCK_DOUBLE(MockSessionsRepository, KOVA_SESSIONS_REPOSITORY_MOCKS);
