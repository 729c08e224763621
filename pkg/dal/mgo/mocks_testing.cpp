// The doubles of mocks.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks.h"

KOVA_MOCK_DOUBLE(MockPersistent, KOVA_PERSISTENT_MOCKS);
