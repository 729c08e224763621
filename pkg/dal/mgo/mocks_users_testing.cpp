// The constructors and destructors of the doubles of mocks_users.h, and their NiceMock and StrictMock
// forms, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks_users.h"

namespace kova::dal::mgo {

MockUsersRepository::MockUsersRepository() = default;
MockUsersRepository::~MockUsersRepository() = default;
MockSessionsRepository::MockSessionsRepository() = default;
MockSessionsRepository::~MockSessionsRepository() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(, kova::dal::mgo::MockUsersRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockSessionsRepository);
