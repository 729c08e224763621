// The terminal's configuration, by section or whole, its name and its system information.
#include "pkg/integrations/quarvel.h"

namespace kova::integrations {

// The type given to Read is the record returned to the caller, and the quoted method name
// identifies the call.
errors::Result<im::QuarvelDeviceSystemInfoResponse> quarvelIntegration::GetDeviceSystemInfo(
    const context::Context& ctx) {
  return Read<im::QuarvelDeviceSystemInfoResponse>(ctx, "GetDeviceSystemInfo", Base::Configurable, "/v1/system/info");
}

// Reads the whole configuration in one call. The sections below have their own paths under the
// same "/v1/config" prefix, for callers that need just one of them.
errors::Result<im::QuarvelDeviceConfigResponse> quarvelIntegration::GetDeviceConfig(const context::Context& ctx) {
  return Read<im::QuarvelDeviceConfigResponse>(ctx, "GetDeviceConfig", Base::Configurable, "/v1/config");
}

// Sends to the path that GetDeviceConfig reads, but with a separate request type, so a record that
// was read has to be converted before it can be written back.
errors::error quarvelIntegration::UpdateConfigOnDevice(const context::Context& ctx,
                                                       const im::QuarvelUpdateDeviceConfigRequest& r) {
  return Write(ctx, "UpdateConfigOnDevice", "PUT", Base::Configurable, "/v1/config", r);
}

errors::Result<im::QuarvelDisplayConfigResponse> quarvelIntegration::GetDisplayConfig(const context::Context& ctx) {
  return Read<im::QuarvelDisplayConfigResponse>(ctx, "GetDisplayConfig", Base::Configurable, "/v1/config/display");
}

// Writes the display section alone, through its own path, so the request carries no other section.
errors::error quarvelIntegration::UpdateDisplayConfig(const context::Context& ctx,
                                                      const im::QuarvelUpdateDisplayConfigRequest& r) {
  return Write(ctx, "UpdateDisplayConfig", "PUT", Base::Configurable, "/v1/config/display", r);
}

// The language section has separate records for reading and for updating, like display and volume.
errors::Result<im::QuarvelLanguageConfigResponse> quarvelIntegration::GetLanguageConfig(const context::Context& ctx) {
  return Read<im::QuarvelLanguageConfigResponse>(ctx, "GetLanguageConfig", Base::Configurable, "/v1/config/language");
}

errors::error quarvelIntegration::UpdateLanguageConfig(const context::Context& ctx,
                                                       const im::QuarvelUpdateLanguageConfigRequest& r) {
  return Write(ctx, "UpdateLanguageConfig", "PUT", Base::Configurable, "/v1/config/language", r);
}

errors::Result<im::QuarvelVolumeConfigResponse> quarvelIntegration::GetVolumeConfig(const context::Context& ctx) {
  return Read<im::QuarvelVolumeConfigResponse>(ctx, "GetVolumeConfig", Base::Configurable, "/v1/config/volume");
}

// Uses the path of GetVolumeConfig, and the two must stay in step for a read to show what was
// written.
errors::error quarvelIntegration::UpdateVolumeConfig(const context::Context& ctx,
                                                     const im::QuarvelUpdateVolumeConfigRequest& r) {
  return Write(ctx, "UpdateVolumeConfig", "PUT", Base::Configurable, "/v1/config/volume", r);
}

// Reads and writes of this section share one record type. A caller can read it, change one field
// and pass the same record to UpdateNetworkConfig, keeping the other values as they were read.
errors::Result<im::NetworkConfig> quarvelIntegration::GetNetworkConfig(const context::Context& ctx) {
  return Read<im::NetworkConfig>(ctx, "GetNetworkConfig", Base::Configurable, "/v1/config/network");
}

errors::error quarvelIntegration::UpdateNetworkConfig(const context::Context& ctx, const im::NetworkConfig& r) {
  return Write(ctx, "UpdateNetworkConfig", "PUT", Base::Configurable, "/v1/config/network", r);
}

// The response type has "Update" in its name but is what this read returns. The path says
// "fake-eye-detection", which is longer than the name used in the code.
errors::Result<im::QuarvelUpdateFakeEyeConfigResponse> quarvelIntegration::GetFakeEyeConfigOnDevice(
    const context::Context& ctx) {
  return Read<im::QuarvelUpdateFakeEyeConfigResponse>(ctx, "GetFakeEyeConfigOnDevice", Base::Configurable,
                                                      "/v1/config/fake-eye-detection");
}

// Takes the request record, not the one GetFakeEyeConfigOnDevice returns, although both use the
// same path.
errors::error quarvelIntegration::UpdateFakeEyeConfigOnDevice(const context::Context& ctx,
                                                              const im::QuarvelUpdateFakeEyeConfigRequest& r) {
  return Write(ctx, "UpdateFakeEyeConfigOnDevice", "PUT", Base::Configurable, "/v1/config/fake-eye-detection", r);
}

// Unlike the other sections, date and time go through Base::Fixed and pass the extra "Response "
// argument. UpdateDateTimeConfig does the same, so a change to either choice belongs in both.
errors::Result<im::DateTimeConfig> quarvelIntegration::GetDateTimeConfig(const context::Context& ctx) {
  return Read<im::DateTimeConfig>(ctx, "GetDateTimeConfig", Base::Fixed, "/v1/config/date-time", "Response ");
}

errors::error quarvelIntegration::UpdateDateTimeConfig(const context::Context& ctx, const im::DateTimeConfig& r) {
  // Logged before the call, so the values that were meant for the terminal are on record even when
  // the write fails.
  logger_->Infof("Payload [UpdateDateTimeConfig] BODY: {}", im::String(r));
  return Write(ctx, "UpdateDateTimeConfig", "PUT", Base::Fixed, "/v1/config/date-time", r, "Response ");
}

// The name has a path of its own below "/v1/config", so setting it needs no other part of the
// configuration.
errors::error quarvelIntegration::SetDeviceName(const context::Context& ctx, const im::QuarvelSetDeviceNameRequest& r) {
  return Write(ctx, "SetDeviceName", "PUT", Base::Configurable, "/v1/config/device-name", r);
}

// Best effort: a failed call is logged with the terminal's IP and the method still returns null.
// Callers can carry on when the terminal is unreachable, but cannot learn from the result whether
// it was really deactivated.
errors::error quarvelIntegration::DeactivateDevice(const context::Context& ctx) {
  auto answer = Call(ctx, "DeactivateDevice", "POST", Base::Fixed, "/v1/device/deactivate", http::Body::Null());
  if (answer.err)
    logger_->Errorf("call to deactivate quarvel on {} failed with: {}", device().IP, errors::Text(answer.err));
  return nullptr;
}

}  // namespace kova::integrations
