// The doubles of mocks_users.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_users.h"

KOVA_MOCK_DOUBLE(MockUsersRepository, KOVA_USERS_REPOSITORY_MOCKS);
KOVA_MOCK_DOUBLE(MockSessionsRepository, KOVA_SESSIONS_REPOSITORY_MOCKS);
