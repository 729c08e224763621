// The doubles of mocks_settings.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_settings.h"

KOVA_MOCK_DOUBLE(MockSystemSettingsRepository);
KOVA_MOCK_DOUBLE(MockWiegandInSettingsRepository);
KOVA_MOCK_DOUBLE(MockCommanderRepository);
