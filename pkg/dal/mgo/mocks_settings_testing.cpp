// The settings and commander doubles of mocks_settings.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_settings.h"

KOVA_MOCK_DOUBLE(MockSystemSettingsRepository, KOVA_SYSTEM_SETTINGS_REPOSITORY_MOCKS);
KOVA_MOCK_DOUBLE(MockCommanderRepository, KOVA_COMMANDER_REPOSITORY_MOCKS);
