// The user double's collection and writes (mocks_users.h): their recorders and mocked methods,
// compiled once.
#include "pkg/dal/mgo/mocks_users.h"

namespace kova::dal::mgo {

MockUsersWrites::MockUsersWrites() = default;
MockUsersWrites::~MockUsersWrites() = default;

}  // namespace kova::dal::mgo

KOVA_USERS_WRITE_MOCKS(KOVA_MOCK_DEFINE, kova::dal::mgo::MockUsersRepository)
