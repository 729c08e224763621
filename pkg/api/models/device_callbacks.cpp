// The terminals' callback payloads: their codecs and the capture result's checks.
#include "pkg/api/models/devices.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kova::api::models {

// The cast comes first because std::to_string takes no enum class; the code 11071012 gives
// "11071012".
std::string String(CaptureResult result) { return std::to_string(static_cast<std::int64_t>(result)); }

errors::error CaptureStatus::IsValid() const {
  static constexpr std::array<std::string_view, 5> kKnown{"Success", "CaptureFailed", "DuplicateUserFound",
                                                          "VerificationFailed", "LivenessDetectionFailed"};
  // Compares whole strings with their case, so "success" and an empty status are both refused.
  if (std::find(kKnown.begin(), kKnown.end(), std::string_view(*this)) != kKnown.end()) return nullptr;
  return errors::Cause(errors::cause::CaptureStatusNotFound);
}

std::pair<bool, errors::error> OnCaptureResult::IsFailure() const {
  // A duplicate gives false here too; callers find it through IsDuplicate.
  if (Result != kCaptureFailed) return {false, nullptr};
  return {true, errors::Cause(errors::cause::CaptureBiometricsFailed)};
}

std::pair<bool, errors::error> OnCaptureResult::IsUndefined() const {
  // Rules out the same three codes the other checks accept, so for any value exactly one of the
  // four checks is true. A code of 5 gives the text "capture biometrics result code: {5} is
  // undefined".
  if (IsSuccess() || IsDuplicate() || Result == kCaptureFailed) return {false, nullptr};
  return {true, errors::New("capture biometrics result code: {" + String(Result) + "} is undefined")};
}

}  // namespace kova::api::models

KOVA_RECORD_INSTANCES(kova::api::models, OnUserAddedRequest, OnUserModifiedRequest, OnConfigIPChangedRequest,
                      OnConfigDeviceNameChangedRequest, OnConfigDeviceDeactivatedRequest, OnUserAccountChangedRequest,
                      OnCaptureResult);
