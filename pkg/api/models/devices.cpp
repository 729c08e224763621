#include "pkg/api/models/devices.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kova::api::models {

std::string String(CaptureResult result) { return std::to_string(static_cast<std::int64_t>(result)); }

errors::error CaptureStatus::IsValid() const {
  static constexpr std::array<std::string_view, 5> kKnown{"Success", "CaptureFailed", "DuplicateUserFound",
                                                          "VerificationFailed", "LivenessDetectionFailed"};
  if (std::find(kKnown.begin(), kKnown.end(), std::string_view(*this)) != kKnown.end()) return nullptr;
  return errors::Cause(errors::cause::CaptureStatusNotFound);
}

std::pair<bool, errors::error> OnCaptureResult::IsFailure() const {
  if (Result != kCaptureFailed) return {false, nullptr};
  return {true, errors::Cause(errors::cause::CaptureBiometricsFailed)};
}

std::pair<bool, errors::error> OnCaptureResult::IsUndefined() const {
  if (IsSuccess() || IsDuplicate() || Result == kCaptureFailed) return {false, nullptr};
  return {true, errors::New("capture biometrics result code: {" + String(Result) + "} is undefined")};
}

}  // namespace kova::api::models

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
KOVA_RECORD_INSTANCE(kova::api::models::CheckInDeviceRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ActivateManyRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ActivateManyResponse);
KOVA_RECORD_INSTANCE(kova::api::models::KOVAPKI);
KOVA_RECORD_INSTANCE(kova::api::models::GetCertificatesResponse);
KOVA_RECORD_INSTANCE(kova::api::models::WiegandInParityCheckRequest);
KOVA_RECORD_INSTANCE(kova::api::models::CreateWiegandInSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::GetWiegandInSettingsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::ListWiegandInSettingsRequest);
KOVA_RECORD_INSTANCE(kova::api::models::ListWiegandInSettingsResponse);
KOVA_RECORD_INSTANCE(kova::api::models::OnUserAddedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnUserModifiedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnConfigIPChangedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnConfigDeviceNameChangedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnConfigDeviceDeactivatedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnUserAccountChangedRequest);
KOVA_RECORD_INSTANCE(kova::api::models::OnCaptureResult);
