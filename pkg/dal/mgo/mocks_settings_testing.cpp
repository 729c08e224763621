// The constructors and destructors of the doubles of mocks_settings.h, and their NiceMock and StrictMock
// forms, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks_settings.h"

namespace kova::dal::mgo {

MockSystemSettingsRepository::MockSystemSettingsRepository() = default;
MockSystemSettingsRepository::~MockSystemSettingsRepository() = default;
MockWiegandInSettingsRepository::MockWiegandInSettingsRepository() = default;
MockWiegandInSettingsRepository::~MockWiegandInSettingsRepository() = default;
MockCommanderRepository::MockCommanderRepository() = default;
MockCommanderRepository::~MockCommanderRepository() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(, kova::dal::mgo::MockSystemSettingsRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockWiegandInSettingsRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockCommanderRepository);
