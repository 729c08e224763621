#pragma once
// Terminal routes: firmware uploads to one terminal or to several.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/handlers/http/form.h"
#include "pkg/api/responses/producer.h"
#include "pkg/api/server/http/http.h"
#include "pkg/api/server/routers.h"
#include "pkg/component/audit_logs.h"
#include "pkg/component/device_firmware.h"
#include "pkg/component/devices.h"
#include "pkg/component/startup.h"
#include "pkg/component/validator.h"
#include "pkg/logger/logger.h"

namespace kova::api::handlers::http {

// The largest upload body a firmware route takes; its file goes to disk, not memory.
inline constexpr std::uint64_t kFirmwareBodyLimit = 4ull << 30;

struct DeviceFirmwareDeps {
  component::DevicesComponentPtr devices;
  component::DeviceFirmwareComponentPtr firmware;
  std::shared_ptr<component::DeviceLatestTimestamper> transactions;
  component::AuditLogsComponentPtr audit;
  component::ValidatorComponentPtr validator;
  logger::LoggerPtr logger;
  std::uint64_t maxMemory = 30ull << 20;  // text fields of the form
  std::int64_t maxFiles = 3;              // uploads at once; below 1 counts as 1
  // Disk space the files of every upload being received share; none: no bound.
  UploadSpacePtr space;
};

class DeviceFirmwareHandler {
 public:
  explicit DeviceFirmwareHandler(DeviceFirmwareDeps deps) : d_(std::move(deps)) {}

  // POST "/api/devices/{deviceID}/firmware": answers once the upload is over.
  responses::ProducerPtr UpdateFirmware(web::ResponseWriter& w, web::Request& r);
  // POST "/api/devices/firmware?devicesIds=...": one upload per id, a few at a time.
  responses::ProducerPtr UpdateFirmwareMany(web::ResponseWriter& w, web::Request& r);

 private:
  // Reads the form and updates each terminal with its file: the form's failure, or each
  // update's error in the order of the ids.
  errors::Result<std::vector<errors::error>> updateFirmwareUnits(const context::Context& ctx, web::Request& r,
                                                                 const std::vector<std::string>& ids);
  // One terminal's update with the form's file (or the failure to find it), with its
  // "update_SW" audit entry.
  errors::error updateFirmwareUnit(const context::Context& ctx, const std::string& id,
                                   const errors::Result<FormFilePtr>& file);
  errors::error updateFirmwareSteps(const context::Context& ctx, const std::string& id,
                                    const errors::Result<FormFilePtr>& file,
                                    std::optional<kova::models::Device>& device);

  DeviceFirmwareDeps d_;
};

server::RouteTable RegisterDeviceFirmwareHandlers(std::shared_ptr<DeviceFirmwareHandler> handler);

}  // namespace kova::api::handlers::http
