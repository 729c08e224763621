/*
 * Lists the terminals fit for an enrolment and starts a capture on one of them. StartCapture reads
 * the terminal, has the integrator build a client for it, moves the stored default mark to it,
 * records the socket's request and only then calls the terminal; a failed step returns before the
 * later ones run. The mark lives in storage and its move is guarded by one process-wide mutex,
 * while outstanding requests live in memory under the mutex of their CaptureRequests object.
 */
#include "pkg/component/enrolment.h"

#include <mutex>

#include "pkg/dal/mgo/repositories.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/operation/operation.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"

namespace kova::component {
namespace {

namespace filter = dal::queries::filter;
namespace operation = dal::queries::operation;
namespace option = dal::queries::option;
namespace update = dal::queries::update;

constexpr std::string_view kIsDefault = "isDefault";

update::Update MarkDefault(bool on) { return update::NewUpdate(update::Field(std::string(kIsDefault)).Set(on)); }

// Reading the current mark and moving it is one step for every capture of the process.
std::mutex& DefaultMarkLock() {
  static std::mutex mu;
  return mu;
}

errors::error MoveDefaultMark(const context::Context& ctx, dal::mgo::DevicesRepository& repo,
                              const std::string& chosen) {
  // Held until the write returns, so a second capture reads the mark only after the first has
  // moved it.
  std::lock_guard lock(DefaultMarkLock());
  auto current = repo.FindOne(ctx, filter::NewFilters(filter::Where(std::string(kIsDefault)).Equal(true)));
  if (!current) return errors::Wrap(current.err());
  // Decided under the lock: a mark read before it may have moved since.
  if (*current && (*current)->ID == chosen) return nullptr;
  // With nothing marked there is no old mark to clear, so one update is enough.
  if (!*current) return errors::Wrap(repo.UpdateOne(ctx, filter::ByID(chosen), MarkDefault(true)));
  auto batch = operation::NewBulkWriter();
  // The two ids differ here, as the equal case has returned above, so the updates touch separate
  // records.
  batch->NewUpdateOneModel(operation::SetFilter(filter::ByID((*current)->ID)),
                           operation::SetUpdate(MarkDefault(false)));
  batch->NewUpdateOneModel(operation::SetFilter(filter::ByID(chosen)), operation::SetUpdate(MarkDefault(true)));
  return errors::Wrap(repo.BulkUpdate(ctx, *batch));
}

}  // namespace

void CaptureRequests::Asked(const std::string& socketID, const std::string& deviceID) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Expired entries are swept on each new request, as no timer does it. One exactly `window_` old
  // stays, which matches the comparison in Answered.
  std::erase_if(asked_, [&](const auto& entry) { return now - entry.second.at > window_; });
  asked_[socketID] = {deviceID, now};
}

bool CaptureRequests::Answered(const std::string& socketID, const std::string& deviceID) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = asked_.find(socketID);
  // A mismatch leaves the entry in place, so a result from the wrong terminal does not use up the
  // right one's.
  if (it == asked_.end() || it->second.deviceID != deviceID || now - it->second.at > window_) return false;
  asked_.erase(it);
  return true;
}

errors::Result<EnrolmentDevices> ListEnrolmentDevices(const context::Context& ctx, dal::mgo::DevicesRepository& repo,
                                                      logger::Logger& logger) {
  auto found =
      repo.Find(ctx,
                filter::NewFilters(filter::Where("status").Equal(std::string(models::kDeviceActivated)),
                                   filter::Where("availability").Equal(std::string(models::kAvailabilityOnline))),
                option::NewFindOptions(option::Returning("_id", "deviceName", kIsDefault)));
  if (!found) return errors::error(errors::Wrap(found.err()));
  // A failure to render the list only changes the logged text; the caller still gets the devices.
  auto listed = shared::record::ToRedactedJson(*found);
  logger.WithFields({{"devices", listed ? *listed : errors::Text(listed.err())}})->Info("GetEnrolmentDevices devices");
  EnrolmentDevices out;
  for (const auto& d : *found) {
    // Copied, because the vector is moved into `out.devices` after the loop.
    if (d.IsDefault && !out.defaultDevice) out.defaultDevice = d;
  }
  out.devices = std::move(*found);
  return out;
}

errors::error StartCapture(const context::Context& ctx, dal::mgo::DevicesRepository& repo,
                           const integrations::Integrator& integrator, CaptureRequests& captures,
                           const std::string& socketID, const models::OnCaptureBiometrics& request) {
  auto found = repo.FindOne(ctx, filter::ByID(request.DeviceID));
  if (!found) return errors::Wrap(found.err());
  if (!*found) return errors::Cause(errors::cause::DeviceNotFound);
  const models::Device& device = **found;
  // Built before the mark moves, so a terminal refused here leaves the old default in place.
  auto client = integrator.WithOptions({.device = device});
  if (!client) return client.err();
  if (auto err = MoveDefaultMark(ctx, repo, device.ID)) return err;
  // Before the call: the terminal may post its result before it answers.
  captures.Asked(socketID, device.ID);
  return (*client)->CaptureTemplates(ctx, socketID, request.UserID);
}

}  // namespace kova::component
