// The doubles of mocks_users.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_users.h"

KOVA_MOCK_DOUBLE(MockUsersRepository);
KOVA_MOCK_DOUBLE(MockSessionsRepository);
