// The codecs of the configuration, template and Wiegand format payloads.
#include "pkg/api/models/devices.h"

// The records of devices.h are spread over three source files by topic, while the header declares
// them in one list. A record added there needs an entry in one of these lists too, or its codec
// has no definition to link against.
KOVA_RECORD_INSTANCES(kova::api::models, UpdateDisplayConfigRequest, UpdateLanguageConfigRequest,
                      UpdateVolumeConfigRequest, UpdateNetworkConfigRequest, UpdateWiegandConfigRequest,
                      FakeEyeDetectionRequest, DateTimeConfigRequest, UpdateDeviceConfigRequest, BulkConfigApplyRequest,
                      BulkNamedConfigApplyRequest, CreateDeviceConfigTemplateRequest, DeviceConfigTemplateResponse,
                      ListDeviceConfigTemplatesRequest, ListDeviceConfigTemplatesResponse, WiegandInParityCheckRequest,
                      CreateWiegandInSettingsRequest, GetWiegandInSettingsResponse, ListWiegandInSettingsRequest,
                      ListWiegandInSettingsResponse);
