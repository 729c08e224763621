// The Wiegand format double of mocks_settings.h: its mocked methods compiled once.
#include "pkg/dal/mgo/mocks_settings.h"

KOVA_MOCK_DOUBLE(MockWiegandInSettingsRepository, KOVA_WIEGAND_IN_SETTINGS_REPOSITORY_MOCKS);
