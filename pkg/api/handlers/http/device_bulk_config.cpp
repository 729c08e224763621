/*
 * Applies one configuration to many terminals and answers by how many of them took it. Both routes
 * reduce their input to a single terminal request; fanOut then looks up the terminals, configures
 * them in parallel and turns the failure count into 200, 206 or 500. For one terminal, the current
 * configuration is read before the new settings are sent, and the template link is stored only
 * after the terminal accepted them. Audit entries come at two levels: one per terminal, and one
 * summary per call that names no resource. The parallel tasks borrow the caller's locals, so the
 * caller waits for them before it returns its count.
 */
#include "pkg/api/handlers/http/device_bulk_config.h"

#include <atomic>
#include <latch>
#include <vector>

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/request-context/service_context.h"
#include "pkg/background/background.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

KOVA_RECORD_INSTANCE(kova::api::handlers::http::DeviceConfigForLogs);

namespace kova::api::handlers::http {
namespace {

// The test is on presence, not on the value: a brightness of 0 or a flag of false is copied, while
// an empty optional leaves the target as it was.
template <class T, class U>
void SetIf(const std::optional<T>& from, U& to) {
  if (from) to = *from;
}

}  // namespace

// Fields of absent sections stay unset in the result, and Overlay later skips them for the same
// reason. The network fields that Overlay knows (DHCP, addresses, DNS) are not filled from any
// section here. Only the Wiegand mapping can fail.
errors::Result<im::QuarvelUpdateDeviceConfigRequest> TerminalRequestOf(
    const api::models::BulkConfigApplyRequest& sections) {
  im::QuarvelUpdateDeviceConfigRequest r;
  if (sections.LanguageConfig) r.Language = sections.LanguageConfig->Language;
  if (sections.DisplayConfig) r.DisplayBrightness = sections.DisplayConfig->DisplayBrightness;
  if (sections.VolumeConfig) r.SoundVolume = sections.VolumeConfig->SoundVolume;
  if (sections.FakeEyeDetectionConfig) r.FakeEyeDetection = sections.FakeEyeDetectionConfig->FakeEyeDetection;
  if (const auto& dt = sections.DateTimeConfig) {
    r.Timezone = dt->Timezone;
    r.AutomaticDateTime = dt->AutomaticDateTime;
    r.NTP = dt->NTP;
    r.DateFormat = dt->DateFormat;
  }
  if (sections.WiegandConfig) {
    im::DeviceWiegandSetting wiegand;
    // The section and the terminal's model are separate types that share JSON names, so the copy
    // goes through JSON. What the section omits takes the model's default:
    // {"enableWiegandOut":true} also yields EnableWiegandIn false and an empty id list.
    if (auto err = shared::mapper::MapStructThroughJSON(*sections.WiegandConfig, wiegand)) return err;
    r.DeviceWiegandSetting = std::move(wiegand);
  }
  return r;
}

// Works out the terminal's new configuration from the one read earlier, which spares a second read
// for the audit entry. With brightness 5 in c and 9 in r the result is 9; a language that r leaves
// unset stays what c had.
void Overlay(const im::QuarvelUpdateDeviceConfigRequest& r, im::QuarvelDeviceConfigResponse& c) {
  SetIf(r.Language, c.Language);
  SetIf(r.DisplayBrightness, c.DisplayBrightness);
  SetIf(r.SoundVolume, c.SoundVolume);
  SetIf(r.FakeEyeDetection, c.FakeEyeDetection);
  SetIf(r.DHCP, c.DHCP);
  SetIf(r.IPAddress, c.IPAddress);
  SetIf(r.SubnetMask, c.SubnetMask);
  SetIf(r.DefaultGateway, c.DefaultGateway);
  SetIf(r.DNS1, c.DNS1);
  SetIf(r.DNS2, c.DNS2);
  SetIf(r.Timezone, c.Timezone);
  SetIf(r.AutomaticDateTime, c.AutomaticDateTime);
  SetIf(r.NTP, c.NTP);
  SetIf(r.DateFormat, c.DateFormat);
  SetIf(r.DeviceWiegandSetting, c.DeviceWiegandSetting);
}

// Only a 200 counts as success, so a 206 with one failed terminal out of ten is recorded as
// failed. When the entry cannot be written this is logged and the caller's answer stands.
void BulkConfigHandler::summary(const context::Context& ctx, const kova::models::AuditAction& action,
                                const responses::ProducerPtr& answer) {
  const auto& result = answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
  if (auto err = d_.audit->Create(ctx, component::NoResource(), nullptr, nullptr, action, result)) {
    component::LogAuditFailure(d_.logger, err);
  }
}

responses::ProducerPtr BulkConfigHandler::BulkApplyNamedConfigs(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  // The answer has to exist before the summary, which takes its result from the status. Calls
  // refused early with 400 or 404 therefore get a summary entry too.
  auto answer = apply(ctx, r);
  summary(ctx, component::kApplyConfig, answer);
  return answer;
}

responses::ProducerPtr BulkConfigHandler::BulkImportConfigs(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  auto answer = import(ctx, r);
  summary(ctx, component::kModifyDevice, answer);
  return answer;
}

responses::ProducerPtr BulkConfigHandler::apply(const context::Context& ctx, web::Request& r) {
  api::models::BulkNamedConfigApplyRequest body;
  if (auto err = DecodeBody(r, body)) return responses::Fail(400, err);
  auto found = d_.templates->Get(ctx, component::ByTemplateID(body.NamedConfigID));
  // The lookup has two layers: an error of the store gives 500, while a successful lookup that
  // found no template gives 404.
  if (!found) return responses::Fail(500, found.err());
  if (!found->has_value()) return responses::Fail(404, errors::Cause(errors::cause::NamedConfigNotFound));
  const auto& t = **found;
  api::models::BulkConfigApplyRequest sections;
  // The template is brought into the shape of an import body so that both routes share
  // TerminalRequestOf. The terminals still come from body.DeviceIDs, not from these sections.
  if (auto err = shared::mapper::MapStructThroughJSON(t, sections)) return responses::Fail(500, errors::Wrap(err));
  auto request = TerminalRequestOf(sections);
  if (!request) return responses::Fail(500, errors::Wrap(request.err()));
  return fanOut(ctx, body.DeviceIDs, *request, kova::models::DeviceNamedConfig{t.ID, t.Name}, component::kApplyConfig,
                errors::cause::ConfigNotApplied, errors::cause::ConfigPartiallyApplied);
}

responses::ProducerPtr BulkConfigHandler::import(const context::Context& ctx, web::Request& r) {
  api::models::BulkConfigApplyRequest body;
  if (auto err = DecodeBody(r, body)) return responses::Fail(400, err);
  if (auto err = d_.validator->Struct(ctx, body)) return responses::Fail(400, err);
  auto request = TerminalRequestOf(body);
  if (!request) return responses::Fail(500, errors::Wrap(request.err()));
  // The empty link travels down to configure and is written like any other value, which is how a
  // terminal loses its former template link.
  return fanOut(ctx, body.DeviceIDs, *request, std::nullopt, component::kModifyDevice, errors::cause::ConfigNotImported,
                errors::cause::ConfigPartiallyImported);
}

responses::ProducerPtr BulkConfigHandler::fanOut(const context::Context& ctx, const std::vector<std::string>& ids,
                                                 const TerminalRequest& request, const Link& link,
                                                 const kova::models::AuditAction& action, errors::cause::Code none,
                                                 errors::cause::Code some) {
  auto devices = d_.devices->List(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
  if (!devices) return responses::Fail(500, devices.err());
  const std::size_t failed = updateConfigOnManyDevices(ctx, *devices, request, link, action);
  // With three terminals found, no failure gives 200, one or two give 206 and three give 500. The
  // zero test comes first, so an empty list, where both numbers are 0, answers 200.
  if (failed == 0) return responses::OK();
  if (failed == devices->size()) return responses::Fail(500, errors::Cause(none));
  return responses::Fail(206, errors::Cause(some));
}

std::size_t BulkConfigHandler::updateConfigOnManyDevices(const context::Context& ctx,
                                                         const kova::models::Devices& devices,
                                                         const TerminalRequest& request, const Link& link,
                                                         const kova::models::AuditAction& action) {
  // Atomic because the tasks increment it from several threads at once.
  std::atomic<std::size_t> failed{0};
  auto one = [&](const kova::models::Device& device) {
    if (auto err = updateConfigOnDevice(ctx, device, link, request, action)) {
      d_.logger->Errorf("configuring device {}: {}", device.ID, errors::Text(err));
      ++failed;
    }
  };
  // Must come before the latch and back(): for an empty list, size() - 1 would wrap around and
  // there would be no last element.
  if (devices.empty()) return 0;
  // The last terminal is configured on this thread, which then waits for the others.
  std::latch finished(static_cast<std::ptrdiff_t>(devices.size() - 1));
  // Four terminals give a latch of 3, three tasks and one call on this thread. A single terminal
  // starts no task, and the wait then returns at once.
  for (std::size_t i = 0; i + 1 < devices.size(); ++i) {
    // The index is copied because the loop goes on changing it. Everything else is borrowed from
    // this frame, which finished.wait() keeps alive until each task has counted down.
    background::Go([&, i] {
      // Counting down in a destructor releases the latch on whichever path the task's scope is
      // left. A count missed on one path would leave wait() blocked forever.
      struct Finish {
        std::latch& latch;
        ~Finish() { latch.count_down(); }
      } finish{finished};
      one(devices[i]);
    });
  }
  one(devices.back());
  finished.wait();
  return failed.load();
}

errors::error BulkConfigHandler::configure(const context::Context& ctx, kova::models::Device& device, const Link& link,
                                           const TerminalRequest& request, im::QuarvelDeviceConfigResponse& old,
                                           im::QuarvelDeviceConfigResponse& current, Link& oldLink) {
  // The steps depend on this order: the old configuration must be read before the update changes
  // it, and the link is stored only for a terminal that took the settings.
  auto client = d_.integrator->WithOptions({.device = device});
  if (!client) return client.err();
  auto read = (*client)->GetDeviceConfig(ctx);
  if (!read) return read.err();
  old = *read;
  // Both start out equal, so after a refused update the audit entry shows the same configuration
  // before and after.
  current = old;
  if (auto err = (*client)->UpdateConfigOnDevice(ctx, request)) return err;
  oldLink = device.NamedConfig;
  // Only the link is written: the heartbeat or a callback may have changed the rest meanwhile.
  if (auto err =
          d_.devices->Update(ctx, filter::ByID(device.ID), update::NewUpdate(update::Field("namedConfig").Set(link)))) {
    return err;
  }
  // Reached only when the terminal and the store both took the change. On any earlier return,
  // current still equals old.
  device.NamedConfig = link;
  Overlay(request, current);
  return nullptr;
}

errors::Result<DeviceConfigForLogs> BulkConfigHandler::forLogs(const context::Context& ctx,
                                                               im::QuarvelDeviceConfigResponse config,
                                                               const Link& link) {
  // The configuration arrives by value, so clearing its ids below does not touch the caller's
  // object.
  DeviceConfigForLogs logged{std::move(config), link, {}};
  auto& ids = logged.Config.DeviceWiegandSetting.WiegandInFormatIDs;
  // Without ids no query is made and the names stay unset, which is written as null in the entry.
  if (ids.empty()) return logged;
  auto formats = d_.wiegandIn->List(ctx, filter::NewFilters(filter::WhereID().In(ids)), option::NewFindOptions());
  if (!formats) return formats.err();
  std::vector<std::string> names;
  for (const auto& f : *formats) names.push_back(f.Name);
  logged.WiegandFormatNames = std::move(names);
  // ids refers into logged.Config and feeds the filter above, so it can be cleared only after the
  // query. The names follow the order of the query's answer, not that of the ids.
  ids.clear();
  return logged;
}

// The terminal is taken by value because configure changes its link, while the list it comes from
// is shared by the tasks.
errors::error BulkConfigHandler::updateConfigOnDevice(const context::Context& ctx, kova::models::Device device,
                                                      const Link& link, const TerminalRequest& request,
                                                      const kova::models::AuditAction& action) {
  im::QuarvelDeviceConfigResponse old;
  im::QuarvelDeviceConfigResponse current;
  Link oldLink;
  // The failure is held back until the audit entry is written, so failed attempts are recorded
  // too. An error while preparing or writing that entry is returned as well, so a terminal counts
  // as done only when its entry was stored.
  auto failure = configure(ctx, device, link, request, old, current, oldLink);
  auto before = forLogs(ctx, std::move(old), oldLink);
  if (!before) return before.err();
  auto after = forLogs(ctx, std::move(current), link);
  if (!after) return after.err();
  const auto& result = failure ? component::kFailed : component::kSuccess;
  if (auto err = d_.audit->Create(ctx, component::Resource(&device), *before, *after, action, result)) return err;
  return failure;
}

server::RouteTable RegisterBulkConfigHandlers(std::shared_ptr<BulkConfigHandler> handler) {
  // The returned function owns a share of the handler and so keeps it alive until the routes are
  // registered. The paths leave out the /api prefix that the header's route comments show.
  return [handler = std::move(handler)](server::Router&, server::Router& api) {
    api.Handle("/devices/config/bulkImport", Bind(handler, &BulkConfigHandler::BulkImportConfigs))
        .Methods({"POST"})
        .BodyLimit(kova::api::models::kIDListBodyLimit);
    api.Handle("/devices/config/templates/bulkApply", Bind(handler, &BulkConfigHandler::BulkApplyNamedConfigs))
        .Methods({"POST"})
        .BodyLimit(kova::api::models::kIDListBodyLimit);
  };
}

}  // namespace kova::api::handlers::http
