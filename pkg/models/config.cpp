/*
 * Applies KOVA_RECORD_INSTANCES to the nine records that config.h declares.
 */
#include "pkg/models/config.h"

KOVA_RECORD_INSTANCES(kova::models, ConfigDisplay, ConfigVolume, ConfigLanguage, ConfigFakeEyeDetection, ConfigDateTime,
                      ConfigWiegand, DeviceConfigTemplate, Parity, WiegandInSettings);
