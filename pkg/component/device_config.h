#pragma once
// Terminal configuration templates: named configurations kept in the store, written once and
// never changed, and the comparison of a terminal's live configuration with the template it
// follows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/dal/mgo/storage_fwd.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/models/models.h"
#include "pkg/models/config.h"
#include "pkg/models/device.h"

namespace kova::component {

// Whether the terminal's configuration is what the template sets: language, brightness, volume,
// fake-eye detection and the date-and-time settings (the clock aside), then the Wiegand setting as
// a whole, its format ids in order. The network is not part of a template.
bool CompareConfigs(const models::DeviceConfigTemplate& t, const integrations::models::QuarvelDeviceConfigResponse& c);

class DeviceConfigComponent {
 public:
  virtual ~DeviceConfigComponent() = default;
  // Stores the template under a new id (createdAt and updatedAt both now) and gives the id; a
  // template of the same name (exact comparison) is refused with 5009. Creations are serialised,
  // so two of the same name cannot both pass the check.
  virtual errors::Result<std::string> Create(const context::Context& ctx, models::DeviceConfigTemplate t) = 0;
  // Deletes one matching template.
  virtual errors::error Delete(const context::Context& ctx, const dal::queries::filter::Filter& f) = 0;
  // The first matching template; none and no error when nothing matches.
  virtual errors::Result<std::optional<models::DeviceConfigTemplate>> Get(const context::Context& ctx,
                                                                          const dal::queries::filter::Filter& f) = 0;
  virtual errors::Result<models::DeviceConfigTemplates> List(const context::Context& ctx,
                                                             const dal::queries::filter::Filter& f,
                                                             const dal::queries::option::Find& o) = 0;
  // One page of matching templates and the count of all of them.
  virtual errors::Result<std::pair<models::DeviceConfigTemplates, std::int64_t>> ListWithCount(
      const context::Context& ctx, const dal::queries::filter::Filter& f, const dal::queries::option::Find& o) = 0;
  // The link a terminal keeps once its live configuration is compared with the template it links
  // to: its own link while that template exists and matches (CompareConfigs), else none. A record
  // without a link gives none without reading the store.
  virtual errors::Result<std::optional<models::DeviceNamedConfig>> CheckLink(
      const context::Context& ctx, const models::Device& device,
      const integrations::models::QuarvelDeviceConfigResponse& config) = 0;
};
using DeviceConfigComponentPtr = std::shared_ptr<DeviceConfigComponent>;

DeviceConfigComponentPtr NewDeviceConfigComponent(const dal::mgo::PersistentPtr& storage);

// The filter of the template whose "_id" is `id`.
dal::queries::filter::Filter ByTemplateID(const std::string& id);

}  // namespace kova::component
