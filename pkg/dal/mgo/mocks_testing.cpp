// The constructors and destructors of the doubles of mocks.h, and their NiceMock and StrictMock
// forms, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks.h"

namespace kova::dal::mgo {

MockPersistent::MockPersistent() = default;
MockPersistent::~MockPersistent() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(, kova::dal::mgo::MockPersistent);
