/*
 * Sends one uploaded firmware file to one or more terminals while the file may still be arriving.
 * Both routes go through updateFirmwareUnits, where a bounded set of threads draws ids from a
 * shared counter and puts each outcome in the slot of its id. The form parser starts these threads
 * through a callback, and they are joined before the answer is built because they use the caller's
 * locals. Each terminal's attempt is audited, whether it worked or not.
 */
#include "pkg/api/handlers/http/device_firmware.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/devices.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/dal/queries/update/update.h"

namespace kova::api::handlers::http {
namespace {

errors::error FirmwareFailed(const errors::error& err, const std::string& name) {
  return errors::WithFormat(errors::Wrap(err), errors::format::FirmwareUpdateFailed, {name});
}

// A form that cannot be read: 413 when its file does not fit, else 500.
responses::ProducerPtr FormFailed(const errors::error& err) {
  if (IsFormTooLarge(err)) return responses::Fail(413, errors::Cause(errors::cause::SizeLimit));
  return responses::Fail(500, err);
}

}  // namespace

responses::ProducerPtr DeviceFirmwareHandler::UpdateFirmware(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  auto failed = updateFirmwareUnits(ctx, r, {r.Var("deviceID")});
  if (!failed) return FormFailed(failed.err());
  // One id was passed, so the list has exactly one slot and front() is valid.
  if (auto err = failed->front()) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr DeviceFirmwareHandler::UpdateFirmwareMany(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  api::models::UpdateFirmwareManyRequest query;
  if (auto err = DecodeQuery(r, query)) return responses::Fail(400, errors::Wrap(err));
  if (auto err = d_.validator->Struct(ctx, query)) return responses::Fail(400, err);
  const auto& ids = query.DevicesIDs;
  auto failed = updateFirmwareUnits(ctx, r, ids);
  if (!failed) return FormFailed(failed.err());

  errors::ErrorsRef list;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto err = (*failed)[i];
    // Without a record there is no serial number, so a terminal that was not found is named by its
    // id. Upload failures were already given the serial number in updateFirmwareSteps and must not
    // be wrapped twice.
    if (err && errors::IsCause(err, {errors::cause::DeviceNotFound})) err = FirmwareFailed(err, ids[i]);
    if (err) list = errors::Append(list, err);
  }
  // One failure is enough for a 500, even if the other terminals were updated; the list names the
  // failures in the order of the ids.
  if (auto err = errors::ErrorOrNil(list)) return responses::Fail(500, err);
  return responses::OK();
}

errors::Result<std::vector<errors::error>> DeviceFirmwareHandler::updateFirmwareUnits(
    const context::Context& ctx, web::Request& r, const std::vector<std::string>& ids) {
  // Workers take the ids in the order given, so no more than maxFiles uploads run at once. They
  // start as soon as the file begins to arrive and send it on while it is still being received.
  std::vector<errors::error> failed(ids.size());
  // fetch_add gives each index to one worker only. Each slot of failed thus has a single writer,
  // and the vector, which is never resized, needs no lock.
  std::atomic<std::size_t> next{0};
  // The clamp comes before the conversion, since a negative number would turn into a huge unsigned
  // one. A limit of 0 or -4 gives 1 worker, and 5000 gives 1024.
  const auto slots = static_cast<std::size_t>(std::clamp<std::int64_t>(d_.maxFiles, 1, 1 << 10));
  // Declared after failed and next, so that on an early return the jthread destructors join the
  // workers before those two are destroyed.
  std::vector<std::jthread> workers;
  auto start = [&](const errors::Result<FormFilePtr>& file) {
    // file is captured by value because the callback's argument need not outlive the callback; the
    // other captures live until the workers are joined.
    auto work = [this, &ctx, &ids, &failed, &next, file] {
      // With two workers and three ids, the first draws are 0 and 1, whoever is free first takes
      // 2, and the draws of 3 and 4 end the loops.
      for (std::size_t i = next.fetch_add(1); i < ids.size(); i = next.fetch_add(1)) {
        // Nothing thrown leaves this thread: it is the upload's failure.
        try {
          failed[i] = updateFirmwareUnit(ctx, ids[i], file);
        } catch (const std::exception& e) {
          failed[i] = errors::Wrap(errors::New(std::string("firmware upload: ") + e.what()));
        } catch (...) {
          failed[i] = errors::Wrap(errors::New("firmware upload: unknown exception"));
        }
      }
    };
    for (std::size_t i = 0; i < std::min(slots, ids.size()); ++i) workers.emplace_back(work);
  };
  auto form = ParseMultipartForm(
      r, {.maxMemory = d_.maxMemory, .field = "file", .space = d_.space, .early = [&](const FormFilePtr& file) {
            start(file);
          }});
  // A form that fails once the file is under way fails its uploads too.
  if (!form) return form.err();
  // No workers yet means the callback has not started any. The lookup's result is passed on even
  // if it is a failure, so each terminal still gets its own error and audit entry.
  if (workers.empty()) start(form->File("file"));
  // The explicit join is needed although jthread joins by itself: the return would take failed
  // before those destructors run.
  for (auto& t : workers) t.join();
  return failed;
}

errors::error DeviceFirmwareHandler::updateFirmwareUnit(const context::Context& ctx, const std::string& id,
                                                        const errors::Result<FormFilePtr>& file) {
  // Filled by the steps as soon as the record is read, so the audit entry can name the terminal
  // even when a later step fails. It stays empty when the lookup did not succeed.
  std::optional<kova::models::Device> device;
  auto err = updateFirmwareSteps(ctx, id, file, device);
  kova::models::Result result{err ? kova::models::kResultFailed : kova::models::kResultSuccess};
  component::LogAuditFailure(d_.logger, d_.audit->Create(ctx, component::Resource(device ? &*device : nullptr), nullptr,
                                                         nullptr, component::kUpdateSW, result));
  return err;
}

errors::error DeviceFirmwareHandler::updateFirmwareSteps(const context::Context& ctx, const std::string& id,
                                                         const errors::Result<FormFilePtr>& file,
                                                         std::optional<kova::models::Device>& device) {
  auto found = d_.devices->Get(ctx, filter::ByID(id));
  if (!found) return found.err();
  if (!*found) return errors::Cause(errors::cause::DeviceNotFound);
  device = std::move(**found);
  // Checked after the lookup, so an unknown terminal is reported as such even when the file is
  // missing as well.
  if (!file) return file.err();
  const FormFilePtr& upload = *file;
  // Opening and size are passed as functions, so they are asked at the time of use and not here.
  // Each holds its own copy of the upload pointer.
  component::FirmwareFile firmware{[upload] { return upload->Open(); }, upload->FileName(),
                                   [upload] { return upload->ExpectedSize(); }};
  if (auto err = d_.firmware->UpdateFirmware(ctx, *device, firmware)) return FirmwareFailed(err, device->SerialNumber);
  auto latest = d_.transactions->GetDeviceLatestTimestamp(ctx, device->ID);
  if (!latest) return latest.err();
  // Reached only after a successful upload. The offline state and the latest transaction time go
  // into the record in one write.
  return d_.devices->Update(
      ctx, filter::ByID(device->ID),
      update::NewUpdate(update::Field("availability").Set(std::string(kova::models::kAvailabilityOffline)),
                        update::Field("lastKnownTransactionTimestamp").Set(*latest)));
}

server::RouteTable RegisterDeviceFirmwareHandlers(std::shared_ptr<DeviceFirmwareHandler> handler) {
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices/firmware", Bind(handler, &DeviceFirmwareHandler::UpdateFirmwareMany))
        .Methods({"POST"})
        .StreamBody(kFirmwareBodyLimit);
    api.Handle("/devices/{deviceID}/firmware", Bind(handler, &DeviceFirmwareHandler::UpdateFirmware))
        .Methods({"POST"})
        .StreamBody(kFirmwareBodyLimit);
  };
}

}  // namespace kova::api::handlers::http
