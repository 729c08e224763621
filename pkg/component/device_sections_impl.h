#pragma once
// Private to this package: the implementation of DeviceSectionsComponent, whose operations are
// spread over device_sections.cpp (one section) and device_config_all.cpp (the whole configuration).
#include <functional>
#include <optional>

#include "pkg/api/models/devices.h"
#include "pkg/component/device_sections.h"
#include "pkg/integrations/integrator.h"

namespace kova::component {

class deviceSections final : public DeviceSectionsComponent {
 public:
  explicit deviceSections(DeviceSectionsDeps deps) : deps_(std::move(deps)) {}

  errors::error UpdateDisplay(const context::Context& ctx, const std::string& id,
                              const api::models::UpdateDisplayConfigRequest& request) override;
  errors::error UpdateLanguage(const context::Context& ctx, const std::string& id,
                               const api::models::UpdateLanguageConfigRequest& request) override;
  errors::error UpdateVolume(const context::Context& ctx, const std::string& id,
                             const api::models::UpdateVolumeConfigRequest& request) override;
  errors::Result<im::NetworkConfig> UpdateNetwork(const context::Context& ctx, const std::string& id,
                                                  const api::models::UpdateNetworkConfigRequest& request) override;
  errors::Result<bool> GetFakeEyeDetection(const context::Context& ctx, const std::string& id) override;
  errors::error UpdateFakeEyeDetection(const context::Context& ctx, const std::string& id, bool on) override;
  errors::Result<im::DateTimeConfig> GetDateTimeConfig(const context::Context& ctx, const std::string& id) override;
  errors::Result<im::DateTimeConfig> UpdateDateTimeConfig(const context::Context& ctx, const std::string& id,
                                                          const im::DateTimeConfig& requested) override;
  errors::error UpdateAll(const context::Context& ctx, const std::string& id,
                          const api::models::UpdateDeviceConfigRequest& request) override;
  errors::error Import(const context::Context& ctx, const std::string& id,
                       const api::models::UpdateDeviceConfigRequest& request) override;

 private:
  // The terminal and a client bound to it, never forced.
  struct Bound {
    models::Device device;
    integrations::IntegratorPtr client;
  };

  // The stored record (none: 4000); the client (refused: the client's error, 4016 for a
  // terminal recorded "Offline"). `device` keeps the record once read, also when the client fails.
  errors::Result<Bound> Bind(const context::Context& ctx, const std::string& id, std::optional<models::Device>& device);
  // Writes the "modify_device" entry: "success" exactly when `err` is none.
  void Audit(const context::Context& ctx, const std::optional<models::Device>& device, const AuditValue& before,
             const AuditValue& after, const errors::error& err);

  // Reads the whole configuration, then lets `change` send and lay values over `current`;
  // audits the configuration read and `current`.
  using WholeChange = std::function<errors::error(Bound& bound, im::QuarvelDeviceConfigResponse& current)>;
  errors::error Whole(const context::Context& ctx, const std::string& id, const WholeChange& change);

  // Display, language and volume: `Rec` is the terminal's record of the section.
  template <class Rec, class Req>
  errors::error UpdateSection(const context::Context& ctx, const std::string& id, const Req& request,
                              errors::Result<Rec> (integrations::Integrator::*read)(const context::Context&),
                              errors::error (integrations::Integrator::*write)(const context::Context&, const Rec&));

  DeviceSectionsDeps deps_;
};

}  // namespace kova::component
