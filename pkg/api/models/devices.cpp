// The codecs of the terminal list, pairing and activation payloads.
#include "pkg/api/models/devices.h"

KOVA_RECORD_INSTANCE(kova::api::models::ListDevicesRequest);
KOVA_RECORD_INSTANCE(kova::api::models::DeviceSystemInfo);
KOVA_RECORD_INSTANCE(kova::api::models::ListDevicesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::DeviceResponse);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateDeviceSystemInfoRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateDeviceNameRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateDeviceNameResponse);
KOVA_RECORD_INSTANCE(kova::api::models::RebootDevicesRequest);
KOVA_RECORD_INSTANCE(kova::api::models::UpdateFirmwareManyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::EnrolmentDevicesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::CheckInDeviceRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ActivateManyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ActivateManyResponse);
KOVA_RECORD_INSTANCE(kova::api::models::KOVAPKI);
KOVA_RECORD_INSTANCE(kova::api::models::GetCertificatesResponse);
