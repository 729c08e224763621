// The user double of mocks_users.h: its reads (their recorders and mocked methods), its
// constructor, destructor and both forms, compiled once.
#include "pkg/dal/mgo/mocks_users.h"

namespace kova::dal::mgo {

MockUsersReads::MockUsersReads() = default;
MockUsersReads::~MockUsersReads() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_DOUBLE(MockUsersRepository, KOVA_USERS_READ_MOCKS);
