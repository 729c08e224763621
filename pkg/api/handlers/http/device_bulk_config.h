#pragma once
// Bulk configuration routes: one configuration (a stored template, or sections given in the body)
// sent to many terminals at once, one background task per terminal, each terminal audited on its own.
#include <cstddef>
#include <memory>
#include <optional>

#include "pkg/api/models/devices.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/device_config.h"
#include "pkg/component/devices.h"
#include "pkg/component/validator.h"
#include "pkg/component/wiegand_in_settings.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

namespace web = server::http;

// A terminal's configuration as its audit entry records it: the configuration's fields, the
// template link, and the names of its Wiegand input formats (their ids then left out).
struct DeviceConfigForLogs {
  integrations::models::QuarvelDeviceConfigResponse Config;
  std::optional<kova::models::DeviceNamedConfig> NamedConfig;
  shared::record::List<std::string> WiegandFormatNames;
  static constexpr auto fields =
      shared::record::Fields(shared::record::E<&DeviceConfigForLogs::Config>(),
                             shared::record::F<&DeviceConfigForLogs::NamedConfig>("namedConfig"),
                             shared::record::F<&DeviceConfigForLogs::WiegandFormatNames>("wiegandFormatNames"));
};

struct BulkConfigDeps {
  component::DeviceConfigComponentPtr templates;
  component::DevicesComponentPtr devices;
  component::WiegandInSettingsComponentPtr wiegandIn;
  component::AuditLogsComponentPtr audit;
  integrations::IntegratorPtr integrator;
  logger::LoggerPtr logger;
  component::ValidatorComponentPtr validator;  // the rules of the single-section routes
};

class BulkConfigHandler {
 public:
  explicit BulkConfigHandler(BulkConfigDeps deps) : d_(std::move(deps)) {}

  // POST "/api/devices/config/templates/bulkApply": the template to each terminal, which is then
  // linked to it. 200, 206 (5011) when some terminals failed, 500 (5010) when all did.
  responses::ProducerPtr BulkApplyNamedConfigs(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/config/bulkImport": the sections present to each terminal, whose template
  // link is then removed. 200, 206 (5013) when some terminals failed, 500 (5012) when all did;
  // 400 (5015) before anything is sent when a section breaks the rules of its own route.
  responses::ProducerPtr BulkImportConfigs(web::ResponseWriter& w, web::Request& r);

 private:
  using Link = std::optional<kova::models::DeviceNamedConfig>;
  using TerminalRequest = integrations::models::QuarvelUpdateDeviceConfigRequest;

  responses::ProducerPtr apply(const context::Context& ctx, web::Request& r);
  responses::ProducerPtr import(const context::Context& ctx, web::Request& r);
  // The terminals named by the ids, configured at once; the answer by how many failed.
  responses::ProducerPtr fanOut(const context::Context& ctx, const std::vector<std::string>& ids,
                                const TerminalRequest& request, const Link& link,
                                const kova::models::AuditAction& action, errors::cause::Code none,
                                errors::cause::Code some);
  // Configures every terminal at once, one background task each; gives the number that failed.
  std::size_t updateConfigOnManyDevices(const context::Context& ctx, const kova::models::Devices& devices,
                                        const TerminalRequest& request, const Link& link,
                                        const kova::models::AuditAction& action);
  // Configures one terminal and writes its audit entry.
  errors::error updateConfigOnDevice(const context::Context& ctx, kova::models::Device device, const Link& link,
                                     const TerminalRequest& request, const kova::models::AuditAction& action);
  errors::error configure(const context::Context& ctx, kova::models::Device& device, const Link& link,
                          const TerminalRequest& request, integrations::models::QuarvelDeviceConfigResponse& old,
                          integrations::models::QuarvelDeviceConfigResponse& current, Link& oldLink);
  errors::Result<DeviceConfigForLogs> forLogs(const context::Context& ctx,
                                              integrations::models::QuarvelDeviceConfigResponse config,
                                              const Link& link);
  void summary(const context::Context& ctx, const kova::models::AuditAction& action,
               const responses::ProducerPtr& answer);

  BulkConfigDeps d_;
};

server::RouteTable RegisterBulkConfigHandlers(std::shared_ptr<BulkConfigHandler> handler);

// The terminal request that sets the sections present in `sections`; the clock is never sent.
errors::Result<integrations::models::QuarvelUpdateDeviceConfigRequest> TerminalRequestOf(
    const api::models::BulkConfigApplyRequest& sections);
// Lays the settings that `request` sets over `config`, the Wiegand setting as a whole.
void Overlay(const integrations::models::QuarvelUpdateDeviceConfigRequest& request,
             integrations::models::QuarvelDeviceConfigResponse& config);

}  // namespace kova::api::handlers::http

KOVA_RECORD_EXTERN(kova::api::handlers::http::DeviceConfigForLogs);
