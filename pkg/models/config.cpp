#include "pkg/models/config.h"

KOVA_RECORD_INSTANCE(kova::models::ConfigDisplay);
KOVA_RECORD_INSTANCE(kova::models::ConfigVolume);
KOVA_RECORD_INSTANCE(kova::models::ConfigLanguage);
KOVA_RECORD_INSTANCE(kova::models::ConfigFakeEyeDetection);
KOVA_RECORD_INSTANCE(kova::models::ConfigDateTime);
KOVA_RECORD_INSTANCE(kova::models::ConfigWiegand);
KOVA_RECORD_INSTANCE(kova::models::DeviceConfigTemplate);
KOVA_RECORD_INSTANCE(kova::models::Parity);
KOVA_RECORD_INSTANCE(kova::models::WiegandInSettings);
