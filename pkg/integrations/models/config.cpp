// The codecs of the terminal's configuration and Wiegand payloads.
#include "pkg/integrations/models/models.h"

KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelDisplayConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelLanguageConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelVolumeConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelFakeEyeConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelDeviceSystemInfoResponse);
KOVA_RECORD_INSTANCE(kova::integrations::models::DeviceWiegandSetting);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelDeviceConfigResponse);
KOVA_RECORD_INSTANCE(kova::integrations::models::QuarvelUpdateDeviceConfigRequest);
KOVA_RECORD_INSTANCE(kova::integrations::models::NetworkConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::DateTimeConfig);
KOVA_RECORD_INSTANCE(kova::integrations::models::Parity);
KOVA_RECORD_INSTANCE(kova::integrations::models::WiegandFormat);
KOVA_RECORD_INSTANCE(kova::integrations::models::WiegandOut);
KOVA_RECORD_INSTANCE(kova::integrations::models::GlobalWiegandSetting);
