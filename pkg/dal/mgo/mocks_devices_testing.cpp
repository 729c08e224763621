// The doubles of mocks_devices.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_devices.h"

KOVA_MOCK_DOUBLE(MockDevicesRepository);
KOVA_MOCK_DOUBLE(MockDeviceConfigTemplateRepository);
