// The codecs of the terminal's configuration and Wiegand payloads.
#include "pkg/integrations/models/models.h"

// Fourteen of the records that models.h lists in KOVA_RECORD_EXTERNS; the other nine are in
// models.cpp. A record listed there needs its entry in one of the two.
KOVA_RECORD_INSTANCES(kova::integrations::models, QuarvelDisplayConfig, QuarvelLanguageConfig, QuarvelVolumeConfig,
                      QuarvelFakeEyeConfig, QuarvelDeviceSystemInfoResponse, DeviceWiegandSetting,
                      QuarvelDeviceConfigResponse, QuarvelUpdateDeviceConfigRequest, NetworkConfig, DateTimeConfig,
                      Parity, WiegandFormat, WiegandOut, GlobalWiegandSetting);
