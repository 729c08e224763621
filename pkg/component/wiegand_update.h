#pragma once
// The push of the site's global Wiegand settings (every input format and the output settings) to
// the activated terminals; a terminal recorded "Offline", or that cannot take it now, gets the
// push queued.
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator_fwd.h"
#include "pkg/logger/logger.h"
#include "pkg/models/config.h"
#include "pkg/models/settings.h"

namespace kova::component {

// The oldest terminal software that takes Wiegand settings.
inline constexpr std::string_view kWiegandVersion = "1.2.0";

class EventLogComponent;

class WiegandUpdateComponent {
 public:
  virtual ~WiegandUpdateComponent() = default;
  // Sends to every activated terminal at once, queuing a type-4 change for each one refused as
  // offline and for each send that fails transiently; returns when every send has ended, with
  // the terminals' definite refusals and the failures to queue joined.
  virtual errors::error GlobalWiegandSettingSendAll(const context::Context& ctx, EventLogComponent& eventLogs) = 0;
  // Builds the settings as stored now and sends them through `client`, reporting a failed send.
  virtual errors::error GlobalWiegandSettingSendOne(const context::Context& ctx, integrations::Integrator& client) = 0;
};
using WiegandUpdateComponentPtr = std::shared_ptr<WiegandUpdateComponent>;

WiegandUpdateComponentPtr NewWiegandUpdateComponent(const dal::mgo::PersistentPtr& storage,
                                                    integrations::IntegratorPtr integrator, logger::LoggerPtr logger);

// The payload from the stored formats and output settings, through their JSON forms.
errors::Result<integrations::im::GlobalWiegandSetting> BuildGlobalWiegandSetting(
    const models::WiegandInSettingsPlural& formats, const models::WiegandOutSettings& out);

// Every stored input format, in storage order, and the settings document (4003 when missing).
errors::Result<std::pair<models::WiegandInSettingsPlural, models::SystemSetting>> ReadWiegandSources(
    const context::Context& ctx, dal::mgo::WiegandInSettingsRepository& formats,
    dal::mgo::SystemSettingsRepository& settings);

}  // namespace kova::component
