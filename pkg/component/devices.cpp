/*
 * Serves the stored terminal records and passes on to the terminals the changes that concern them.
 * Plain reads and updates go straight to the repository with their errors wrapped; removing and
 * renaming also call the terminal, through a client obtained for that record. The order of the two
 * sides differs: a removal calls the terminal while its record still exists, a rename stores first
 * and calls after. Enrolment lists and captures are handed to functions shared with other code.
 */
#include "pkg/component/devices.h"

#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/integrations/integrator.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;

namespace {

class devicesComponent final : public DevicesComponent {
 public:
  // The storage is needed only here: the two repositories taken from it are kept, the storage
  // handle is not.
  devicesComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                   logger::LoggerPtr logger, std::shared_ptr<CaptureRequests> captures)
      : devicesRepo_(storage->Devices()),
        templatesRepo_(storage->DeviceConfigTemplate()),
        integrator_(std::move(integrator)),
        logger_(std::move(logger)),
        captures_(std::move(captures)) {}

  errors::Result<std::int64_t> Count(const context::Context& ctx, const Filter& f) override {
    auto n = devicesRepo_->CountDocuments(ctx, f);
    if (!n) return errors::error(errors::Wrap(n.err()));
    return *n;
  }

  errors::Result<std::vector<std::string>> DeactivateMany(const context::Context& ctx,
                                                          const std::vector<std::string>& ids,
                                                          const models::Devices& devices) override {
    // The terminals come from `devices` and the deleted records from `ids`; the two lists are not
    // compared, so the caller has to pass matching ones. A terminal that fails does not stop the
    // loop.
    for (const auto& d : devices) deactivateOnTerminal(ctx, d);
    // When this fails, the terminals asked above may already be deactivated while their records
    // remain.
    if (auto err = devicesRepo_->DeleteMany(ctx, filter::NewFilters(filter::WhereID().In(ids)))) {
      return errors::error(errors::Wrap(err));
    }
    return ids;
  }

  errors::error DeactivateOne(const context::Context& ctx, const std::string& id,
                              const models::Device& device) override {
    deactivateOnTerminal(ctx, device);
    // Returned without a check, so this relies on Wrap handing a null error through as null.
    return errors::Wrap(devicesRepo_->DeleteOne(ctx, filter::ByID(id)));
  }

  errors::Result<std::optional<models::Device>> Get(const context::Context& ctx, const Filter& f) override {
    auto found = devicesRepo_->FindOne(ctx, f);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<models::Devices> List(const context::Context& ctx, const Filter& f, const FindOptions& o) override {
    auto found = devicesRepo_->Find(ctx, f, o);
    if (!found) return errors::error(errors::Wrap(found.err()));
    return std::move(*found);
  }

  errors::Result<std::pair<models::Devices, std::int64_t>> ListWithCount(const context::Context& ctx, const Filter& f,
                                                                         const FindOptions& o) override {
    // Counts with the filter alone, without the page options: with 25 matches and a limit of 10
    // the result is 10 records and the count 25. The two are separate queries, so a record stored
    // between them may show in one only.
    auto n = Count(ctx, f);
    if (!n) return n.err();
    auto page = List(ctx, f, o);
    if (!page) return page.err();
    return std::make_pair(std::move(*page), *n);
  }

  dal::mgo::Partial<std::optional<models::Device>> SetName(const context::Context& ctx, const std::string& id,
                                                           const std::string& name) override {
    auto found = Get(ctx, filter::ByID(id));
    if (!found) return {std::nullopt, found.err()};
    if (!found->has_value()) return {std::nullopt, errors::Cause(errors::cause::DeviceNotFound)};
    // Kept from before the update and given back unchanged: renaming "A" to "B" returns the record
    // that still says "A".
    std::optional<models::Device> before = std::move(*found);
    // A failed write returns here, so the terminal is not given a name that was not stored.
    if (auto err = Update(ctx, filter::ByID(id), update::NewUpdate(update::Field("deviceName").Set(name)))) {
      return {before, err};
    }
    auto client = integrator_->WithOptions({.device = *before});
    if (!client) return {std::nullopt, client.err()};
    integrations::im::QuarvelSetDeviceNameRequest request;
    request.DeviceName = name;
    // The record goes back together with the outcome of the call, so a caller must look at the
    // error even when a record is present.
    return {before, (*client)->SetDeviceName(ctx, request)};
  }

  errors::error Update(const context::Context& ctx, const Filter& f, const DeviceUpdate& u) override {
    return errors::Wrap(devicesRepo_->UpdateOne(ctx, f, u));
  }

  errors::Result<EnrolmentDevices> GetEnrolmentDevices(const context::Context& ctx) override {
    return ListEnrolmentDevices(ctx, *devicesRepo_, *logger_);
  }

  errors::error OnCaptureBiometrics(const context::Context& ctx, const std::string& socketID,
                                    const models::OnCaptureBiometrics& request) override {
    return StartCapture(ctx, *devicesRepo_, *integrator_, *captures_, socketID, request);
  }

  errors::error DeleteConfigTemplate(const context::Context& ctx, const std::string& id) override {
    // Setting the field to an empty optional is what clears the link.
    const std::optional<models::DeviceNamedConfig> none;
    // Links go first. If the deletion then fails, the records have merely lost their link; the
    // other way round, a failure would leave records linked to a template that no longer exists.
    if (auto err = devicesRepo_->UpdateMany(ctx, filter::NewFilters(filter::Where("namedConfig._id").Equal(id)),
                                            update::NewUpdate(update::Field("namedConfig").Set(none)))) {
      return errors::Wrap(err);
    }
    return errors::Wrap(templatesRepo_->DeleteOne(ctx, filter::ByID(id)));
  }

 private:
  // Asks an "Activated" terminal that can be reached to deactivate itself; a failure is logged.
  void deactivateOnTerminal(const context::Context& ctx, const models::Device& device) {
    if (device.Status != models::kDeviceActivated) return;
    auto client = integrator_->WithOptions({.device = device});
    // Without a client the terminal is skipped with no log line, and the caller goes on to delete
    // its record.
    if (!client) return;
    // Logged and not returned, so a terminal that does not answer cannot keep its record from
    // being deleted.
    if (auto err = (*client)->DeactivateDevice(ctx)) {
      logger_->Warnf("failed to deactivate device: {}\n", errors::Text(err));
    }
  }

  std::shared_ptr<dal::mgo::DevicesRepository> devicesRepo_;
  std::shared_ptr<dal::mgo::DeviceConfigTemplateRepository> templatesRepo_;
  integrations::IntegratorPtr integrator_;
  logger::LoggerPtr logger_;
  // Shared so that the code taking capture results can look up what was started here.
  std::shared_ptr<CaptureRequests> captures_;
};

}  // namespace

// With `captures` left out, the default argument makes a new object for this component alone.
// Callbacks that must find its captures need the same pointer passed in here.
DevicesComponentPtr NewDevicesComponent(const dal::mgo::PersistentPtr& storage, integrations::IntegratorPtr integrator,
                                        logger::LoggerPtr logger, std::shared_ptr<CaptureRequests> captures) {
  return std::make_shared<devicesComponent>(storage, std::move(integrator), std::move(logger), std::move(captures));
}

}  // namespace kova::component
