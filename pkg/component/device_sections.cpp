/*
 * Reads and changes single groups of settings on a terminal through a client bound to its stored
 * device record. An update looks up the device, reads what the terminal holds, writes the new
 * values if needed, and then records the values before and after with the outcome. These steps run
 * in a lambda called on the spot, so that each early return still reaches the one audit call; the
 * device and the values live outside it for that reason. Plain reads are not audited. A network
 * change may also move the address stored for the device.
 */
#include "pkg/component/device_sections.h"

#include "pkg/component/device_sections_impl.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/update/update.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::component {

namespace filter = dal::queries::filter;
namespace update = dal::queries::update;
using shared::mapper::MapStructThroughJSON;

namespace {

// The text the request gives when it is not empty and differs from the terminal's.
void Take(const std::string& requested, std::string& held) {
  // An empty text means "keep", so a request cannot blank a field that the terminal holds.
  if (!requested.empty() && requested != held) held = requested;
}

}  // namespace

im::NetworkConfig MapNetworkConfigs(const api::models::UpdateNetworkConfigRequest& request,
                                    const im::NetworkConfig& terminal) {
  // Starting from the terminal's own settings keeps what the request leaves out: one that gives
  // just DNS1 changes DNS1 and turns DHCP off.
  im::NetworkConfig out = terminal;
  out.DHCP = false;
  Take(request.SubnetMask, out.SubnetMask);
  Take(request.IPAddress, out.IPAddress);
  Take(request.DefaultGateway, out.DefaultGateway);
  Take(request.DNS1, out.DNS1);
  Take(request.DNS2, out.DNS2);
  return out;
}

// Gives the address to store after a move, keeping the stored port, or none when there is nothing
// to change. Stored "a:80" with host "b" gives "b:80"; stored "a" gives "b"; stored "a:80" with
// host "a" gives none.
std::optional<std::string> FollowedAddress(const std::string& stored, const std::string& host) {
  if (host.empty()) return std::nullopt;
  // "host:port", "[v6]:port", or a bare host.
  std::string port;
  std::string storedHost = stored;
  // Brackets are handled first because the colons inside them do not start a port. "[v6]:80"
  // splits into v6 and 80; with no closing bracket the whole text stays the host.
  if (!stored.empty() && stored.front() == '[') {
    auto close = stored.find(']');
    if (close != std::string::npos) {
      storedHost = stored.substr(1, close - 1);
      if (close + 1 < stored.size() && stored[close + 1] == ':') port = stored.substr(close + 2);
    }
  } else if (auto colon = stored.find(':');
             colon != std::string::npos && stored.find(':', colon + 1) == std::string::npos) {
    // Reached only with exactly one colon. A bare IPv6 address has several and is kept whole, with
    // no port.
    storedHost = stored.substr(0, colon);
    port = stored.substr(colon + 1);
  }
  if (storedHost == host) return std::nullopt;
  return port.empty() ? host : host + ":" + port;
}

errors::Result<deviceSections::Bound> deviceSections::Bind(const context::Context& ctx, const std::string& id,
                                                           std::optional<models::Device>& device) {
  auto found = deps_.devices->Get(ctx, filter::ByID(id));
  if (!found) return found.err();
  // A lookup can succeed and find nothing, which becomes an error of its own here.
  if (!found->has_value()) return errors::error(errors::Cause(errors::cause::DeviceNotFound));
  // Set before the client is made, so the audit can still name the terminal when making the client
  // fails.
  device = std::move(*found);
  auto client = deps_.integrator->WithOptions({.device = *device});
  if (!client) return client.err();
  return Bound{*device, std::move(*client)};
}

void deviceSections::Audit(const context::Context& ctx, const std::optional<models::Device>& device,
                           const AuditValue& before, const AuditValue& after, const errors::error& err) {
  // The outcome of the audit entry goes to the log and not to the caller, so it never changes the
  // result of an update. `device` is empty when the lookup failed, and the resource is then built
  // from a null pointer.
  LogAuditFailure(deps_.logger, deps_.audit->Create(ctx, Resource(device ? &*device : nullptr), before, after,
                                                    kModifyDevice, err ? kFailed : kSuccess));
}

// The body shared by the display, language and volume updates. Rec is the terminal's form of the
// settings and Req the request's; the member pointers choose which pair of client calls reads and
// writes them.
template <class Rec, class Req>
errors::error deviceSections::UpdateSection(
    const context::Context& ctx, const std::string& id, const Req& request,
    errors::Result<Rec> (integrations::Integrator::*read)(const context::Context&),
    errors::error (integrations::Integrator::*write)(const context::Context&, const Rec&)) {
  std::optional<models::Device> device;
  // Empty until the terminal has been read, so a failure before that is audited without values.
  std::optional<Rec> before, after;
  auto err = [&]() -> errors::error {
    auto bound = Bind(ctx, id, device);
    if (!bound) return bound.err();
    Rec wanted;
    // Done before the terminal is asked for its settings, so a request that does not map fails
    // without a read or a write.
    if (auto err = MapStructThroughJSON(request, wanted)) return err;
    auto& client = *bound->client;
    auto held = (client.*read)(ctx);
    if (!held) return held.err();
    before = *held;
    // Until the write succeeds the new value equals the old one, so a failed write is audited as
    // no change.
    after = *held;
    if (auto err = (client.*write)(ctx, wanted)) return err;
    after = wanted;
    return nullptr;
  }();
  Audit(ctx, device, before, after, err);
  return err;
}

errors::error deviceSections::UpdateDisplay(const context::Context& ctx, const std::string& id,
                                            const api::models::UpdateDisplayConfigRequest& request) {
  return UpdateSection<im::QuarvelDisplayConfig>(ctx, id, request, &integrations::Integrator::GetDisplayConfig,
                                                 &integrations::Integrator::UpdateDisplayConfig);
}

errors::error deviceSections::UpdateLanguage(const context::Context& ctx, const std::string& id,
                                             const api::models::UpdateLanguageConfigRequest& request) {
  return UpdateSection<im::QuarvelLanguageConfig>(ctx, id, request, &integrations::Integrator::GetLanguageConfig,
                                                  &integrations::Integrator::UpdateLanguageConfig);
}

errors::error deviceSections::UpdateVolume(const context::Context& ctx, const std::string& id,
                                           const api::models::UpdateVolumeConfigRequest& request) {
  return UpdateSection<im::QuarvelVolumeConfig>(ctx, id, request, &integrations::Integrator::GetVolumeConfig,
                                                &integrations::Integrator::UpdateVolumeConfig);
}

errors::Result<im::NetworkConfig> deviceSections::UpdateNetwork(
    const context::Context& ctx, const std::string& id, const api::models::UpdateNetworkConfigRequest& request) {
  std::optional<models::Device> device;
  im::NetworkConfig before, after;
  auto err = [&]() -> errors::error {
    auto bound = Bind(ctx, id, device);
    if (!bound) return bound.err();
    auto held = bound->client->GetNetworkConfig(ctx);
    if (!held) return held.err();
    before = *held;
    after = *held;
    // DHCP is on already: nothing is written, the audit shows success with equal values, and the
    // caller gets the terminal's present settings.
    if (request.DHCP && before.DHCP) return nullptr;
    // Turning DHCP on sends the flag with the other fields at their defaults; turning it off
    // merges the request into what the terminal holds. `after` is set before the write here, so a
    // failed write is audited with the values that were tried, unlike in UpdateSection.
    after = request.DHCP ? im::NetworkConfig{.DHCP = true} : MapNetworkConfigs(request, before);
    if (auto err = bound->client->UpdateNetworkConfig(ctx, after)) return err;
    // Under DHCP the terminal reports its new address itself.
    if (!deps_.followAddress || after.DHCP) return nullptr;
    // Uses the address from the request, not the merged one: a request without an address leaves
    // the stored one alone.
    auto moved = FollowedAddress(device->IP, request.IPAddress);
    if (!moved) return nullptr;
    // The terminal has its new settings by now. An error from this store is still returned and
    // audited as a failure, so a failed result does not prove that the terminal is unchanged.
    return deps_.devices->Update(ctx, filter::ByID(device->ID), update::NewUpdate(update::Field("ip").Set(*moved)));
  }();
  Audit(ctx, device, before, after, err);
  if (err) return err;
  return after;
}

errors::Result<bool> deviceSections::GetFakeEyeDetection(const context::Context& ctx, const std::string& id) {
  std::optional<models::Device> device;
  auto bound = Bind(ctx, id, device);
  if (!bound) return bound.err();
  auto held = bound->client->GetFakeEyeConfigOnDevice(ctx);
  if (!held) return held.err();
  return held->FakeEyeDetection;
}

errors::error deviceSections::UpdateFakeEyeDetection(const context::Context& ctx, const std::string& id, bool on) {
  std::optional<models::Device> device;
  // Holds its default value until the read succeeds, and is audited that way if binding or reading
  // fails.
  im::QuarvelUpdateFakeEyeConfigResponse before;
  auto err = [&]() -> errors::error {
    auto bound = Bind(ctx, id, device);
    if (!bound) return bound.err();
    auto held = bound->client->GetFakeEyeConfigOnDevice(ctx);
    if (!held) return held.err();
    before = *held;
    return bound->client->UpdateFakeEyeConfigOnDevice(ctx, im::QuarvelUpdateFakeEyeConfigRequest{on});
  }();
  // The requested value is recorded as the new one even when the write failed; the outcome tells
  // whether it took effect.
  Audit(ctx, device, before, api::models::FakeEyeDetectionRequest{on}, err);
  return err;
}

errors::Result<im::DateTimeConfig> deviceSections::GetDateTimeConfig(const context::Context& ctx,
                                                                     const std::string& id) {
  std::optional<models::Device> device;
  auto bound = Bind(ctx, id, device);
  if (!bound) return bound.err();
  return bound->client->GetDateTimeConfig(ctx);
}

errors::Result<im::DateTimeConfig> deviceSections::UpdateDateTimeConfig(const context::Context& ctx,
                                                                        const std::string& id,
                                                                        const im::DateTimeConfig& requested) {
  std::optional<models::Device> device;
  im::DateTimeConfig before;
  auto err = [&]() -> errors::error {
    auto bound = Bind(ctx, id, device);
    if (!bound) return bound.err();
    auto held = bound->client->GetDateTimeConfig(ctx);
    if (!held) return held.err();
    before = *held;
    // Equal settings skip the write but still count as a success, and are audited as one.
    if (requested.Equal(before)) return nullptr;
    return bound->client->UpdateDateTimeConfig(ctx, requested);
  }();
  Audit(ctx, device, before, requested, err);
  if (err) return err;
  // Gives back the request itself; the terminal is not read again after the write.
  return requested;
}

DeviceSectionsComponentPtr NewDeviceSectionsComponent(DeviceSectionsDeps deps) {
  return std::make_shared<deviceSections>(std::move(deps));
}

}  // namespace kova::component
