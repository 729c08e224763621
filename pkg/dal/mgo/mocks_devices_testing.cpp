// The constructors and destructors of the doubles of mocks_devices.h, and their NiceMock and StrictMock
// forms, and with them their mocked methods, compiled once.
#include "pkg/dal/mgo/mocks_devices.h"

namespace kova::dal::mgo {

MockDevicesRepository::MockDevicesRepository() = default;
MockDevicesRepository::~MockDevicesRepository() = default;
MockDeviceConfigTemplateRepository::MockDeviceConfigTemplateRepository() = default;
MockDeviceConfigTemplateRepository::~MockDeviceConfigTemplateRepository() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_FORMS(, kova::dal::mgo::MockDevicesRepository);
KOVA_MOCK_FORMS(, kova::dal::mgo::MockDeviceConfigTemplateRepository);
