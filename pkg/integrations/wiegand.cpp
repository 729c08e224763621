// Wiegand settings: the terminal's own and the site-wide policy. Failures to reach the terminal
// are logged, not returned, except on the checked sends.
#include "pkg/integrations/quarvel.h"

namespace kova::integrations {
namespace {

// Checked with IsCapable at the start of each get and send; when it says no, the terminal is not
// called.
constexpr std::string_view kWiegandGate = "1.2.0";

// Runs ahead of the call, so a record that cannot be serialised is reported before the terminal is
// contacted.
template <class T>
errors::Result<http::Body> JSONBody(const T& record) {
  auto text = shared::record::ToJson(record);
  if (!text) return errors::Wrap(text.err());
  return http::Body::JSON(*text);
}

}  // namespace

// Logs a failed call but hands the answer back with its error still set, leaving the caller to
// drop or report it. The gets turn it into default settings; the sends look at their report flag.
Answer quarvelIntegration::Tolerant(const context::Context& ctx, std::string_view op, const std::string& method,
                                    std::string_view path, std::optional<http::Body> body) {
  auto answer = Call(ctx, op, method, Base::Configurable, path, std::move(body));
  if (answer.err) {
    logger_->Errorf("[{}] STATUS: {}, BODY: {}, ERROR: {}", op, answer.reply.status, answer.reply.body,
                    errors::Text(answer.reply.err));
  }
  return answer;
}

// Default settings come back both for a terminal that is not capable and for a failed call, so the
// caller cannot tell these from a terminal that really holds the defaults. A reply that arrives
// but does not parse is an error.
errors::Result<im::DeviceWiegandSetting> quarvelIntegration::GetDeviceWiegandSetting(const context::Context& ctx) {
  im::DeviceWiegandSetting out;
  if (!device().IsCapable(kWiegandGate)) return out;
  auto answer = Tolerant(ctx, "GetDeviceWiegandSetting", "GET", "/v1/config/wiegand", std::nullopt);
  if (answer.err) return out;
  if (auto err = shared::record::FromJson(answer.reply.body, out)) return errors::Wrap(err);
  return out;
}

// The report flag decides only what happens after the call: with false its outcome is dropped,
// with true it comes back through Outcome. A body that cannot be built is an error either way, and
// a terminal that is not capable gives success either way.
errors::error quarvelIntegration::SendDeviceWiegand(const context::Context& ctx, const im::DeviceWiegandSetting& r,
                                                    bool report) {
  if (!device().IsCapable(kWiegandGate)) return nullptr;
  logger_->Debugf("Wiegand config we send: {}", im::String(r));
  auto body = JSONBody(r);
  if (!body) return body.err();
  auto answer = Tolerant(ctx, "UpdateDeviceWiegandSetting", "PUT", "/v1/config/wiegand", std::move(*body));
  return report ? Outcome(answer) : nullptr;
}

errors::error quarvelIntegration::UpdateDeviceWiegandSetting(const context::Context& ctx,
                                                             const im::DeviceWiegandSetting& r) {
  return SendDeviceWiegand(ctx, r, false);
}

// Shares the op name with the unchecked send, so log lines of the two look alike.
errors::error quarvelIntegration::UpdateDeviceWiegandSettingChecked(const context::Context& ctx,
                                                                    const im::DeviceWiegandSetting& r) {
  return SendDeviceWiegand(ctx, r, true);
}

errors::Result<im::GlobalWiegandSetting> quarvelIntegration::GetGlobalWiegandSetting(const context::Context& ctx) {
  im::GlobalWiegandSetting out;
  if (!device().IsCapable(kWiegandGate)) return out;
  auto answer = Tolerant(ctx, "GetGlobalWiegandSetting", "GET", "/v1/policy/wiegand", std::nullopt);
  if (answer.err) return out;
  if (auto err = shared::record::FromJson(answer.reply.body, out)) return errors::Wrap(err);
  return out;
}

// Follows SendDeviceWiegand step for step, except that the settings are not written to the debug
// log.
errors::error quarvelIntegration::SendGlobalWiegand(const context::Context& ctx, const im::GlobalWiegandSetting& r,
                                                    bool report) {
  if (!device().IsCapable(kWiegandGate)) return nullptr;
  auto body = JSONBody(r);
  if (!body) return body.err();
  auto answer = Tolerant(ctx, "UpdateGlobalWiegandSetting", "PUT", "/v1/policy/wiegand", std::move(*body));
  return report ? Outcome(answer) : nullptr;
}

errors::error quarvelIntegration::UpdateGlobalWiegandSetting(const context::Context& ctx,
                                                             const im::GlobalWiegandSetting& r) {
  return SendGlobalWiegand(ctx, r, false);
}

errors::error quarvelIntegration::UpdateGlobalWiegandSettingChecked(const context::Context& ctx,
                                                                    const im::GlobalWiegandSetting& r) {
  return SendGlobalWiegand(ctx, r, true);
}

}  // namespace kova::integrations
