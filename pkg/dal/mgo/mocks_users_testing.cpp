// The user double of mocks_users.h: its mocked methods compiled once.
#include "pkg/dal/mgo/mocks_users.h"

KOVA_MOCK_DOUBLE(MockUsersRepository, KOVA_USERS_REPOSITORY_MOCKS);
