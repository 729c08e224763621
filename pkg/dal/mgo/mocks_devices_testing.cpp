// The doubles of mocks_devices.h: their mocked methods compiled once.
#include "pkg/dal/mgo/mocks_devices.h"

KOVA_MOCK_DOUBLE(MockDevicesRepository, KOVA_DEVICES_REPOSITORY_MOCKS);
KOVA_MOCK_DOUBLE(MockDeviceConfigTemplateRepository, KOVA_DEVICE_CONFIG_TEMPLATE_REPOSITORY_MOCKS);
