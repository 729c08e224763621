// The codecs of the terminal list, pairing and activation payloads.
#include "pkg/api/models/devices.h"

KOVA_RECORD_INSTANCES(kova::api::models, ListDevicesRequest, DeviceSystemInfo, ListDevicesResponse, DeviceResponse,
                      UpdateDeviceSystemInfoRequest, UpdateDeviceNameRequest, UpdateDeviceNameResponse,
                      RebootDevicesRequest, UpdateFirmwareManyRequest, EnrolmentDevicesResponse, CheckInDeviceRequest,
                      ActivateManyRequest, ActivateManyResponse, KOVAPKI, GetCertificatesResponse);
