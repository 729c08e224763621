// The codecs of the configuration, template and Wiegand format payloads.
#include "pkg/api/models/devices.h"

KOVA_RECORD_INSTANCE(kova::api::models::UpdateDisplayConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateLanguageConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateVolumeConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateNetworkConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateWiegandConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::FakeEyeDetectionRequest);
KOVA_RECORD_INSTANCE(kova::api::models::DateTimeConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateDeviceConfigRequest);
KOVA_RECORD_INSTANCE(kova::api::models::BulkConfigApplyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::BulkNamedConfigApplyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::CreateDeviceConfigTemplateRequest);
KOVA_RECORD_INSTANCE(kova::api::models::DeviceConfigTemplateResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListDeviceConfigTemplatesRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ListDeviceConfigTemplatesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::WiegandInParityCheckRequest);
KOVA_RECORD_INSTANCE(kova::api::models::CreateWiegandInSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::GetWiegandInSettingsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListWiegandInSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ListWiegandInSettingsResponse);
