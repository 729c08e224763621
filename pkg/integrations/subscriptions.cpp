// Callback subscriptions, the health callback and the health probes.
#include <array>

#include "pkg/integrations/quarvel.h"

namespace kova::integrations {
namespace {

// One row pairs the two calls for one kind of event. The name is also the key of the subscriber ID
// in the Subscriptions map, so changing it makes UnsubscribeFromCallbacks pass over IDs saved
// under the old one.
struct Subscription {
  const char* name;
  const char* subscribeOp;
  const char* subscribePath;
  const char* unsubscribeOp;
  const char* unsubscribePath;
  const char* callbackPath;
};

// Row order is call order for both subscribing and unsubscribing. The user and config rows share
// one callback path; only transactionLog has its own.
constexpr std::array<Subscription, 3> kSubscriptions{{
    {"user", "subscribeToUserEvents", "/v1/users/subscribe", "unsubscribeFromUserEvents", "/v1/users/unsubscribe",
     "/api/callbacks/{deviceID}"},
    {"transactionLog", "subscribeToTransactionLogEvents", "/v1/transactions/subscribe",
     "unsubscribeFromTransactionLogEvents", "/v1/transactions/unsubscribe",
     "/api/callbacks/onTransactionLog/{deviceID}"},
    {"config", "subscribeToConfigEvents", "/v1/config/subscribe", "unsubscribeFromConfigEvents",
     "/v1/config/unsubscribe", "/api/callbacks/{deviceID}"},
}};

// Fills the first placeholder only and returns a path without one unchanged:
// /api/callbacks/{deviceID} with ID d7 gives /api/callbacks/d7.
std::string WithDeviceID(std::string path, const std::string& id) {
  constexpr std::string_view kPlace = "{deviceID}";
  auto at = path.find(kPlace);
  if (at != std::string::npos) path.replace(at, kPlace.size(), id);
  return path;
}

}  // namespace

std::string quarvelIntegration::CallbackURL(std::string_view path) const {
  const auto& d = device();
  // A configured CallbackHost is used as it stands, so it must bring its own port where one is
  // needed; PortSecure is added only to KOVAServerIP.
  std::string host = call_->CallbackHost.empty() ? d.KOVAServerIP + ":" + call_->PortSecure : call_->CallbackHost;
  return "https://" + host + WithDeviceID(std::string(path), d.ID);
}

std::string quarvelIntegration::HealthURL() const {
  const auto& d = device();
  return "https://" + d.KOVAServerIP + ":" + call_->PortSecure + WithDeviceID("/api/callbacks/{deviceID}/health", d.ID);
}

errors::Result<std::string> quarvelIntegration::Subscribe(const context::Context& ctx, std::string_view op,
                                                          std::string_view path, std::string_view callbackPath) {
  // The three kinds of event share this request record and differ in op, path and callback URL.
  im::QuarvelUserSubscribeRequest body{CallbackURL(callbackPath)};
  auto text = shared::record::ToJson(body);
  if (!text) return errors::Wrap(text.err());
  auto answer = Call(ctx, op, "POST", Base::Fixed, path, http::Body::JSON(*text));
  if (answer.err) return answer.err;
  im::QuarvelSubscribeResponse r;
  if (auto err = shared::record::FromJson(answer.reply.body, r)) return errors::Wrap(err);
  return r.SubscriberID;
}

// Returns the IDs keyed by row name for a later UnsubscribeFromCallbacks. The first failure ends
// the loop with the error alone, so IDs gained before it do not reach the caller.
errors::Result<Subscriptions> quarvelIntegration::SubscribeToCallbacks(const context::Context& ctx) {
  Subscriptions out;
  for (const auto& s : kSubscriptions) {
    auto id = Subscribe(ctx, s.subscribeOp, s.subscribePath, s.callbackPath);
    if (!id) return id.err();
    out[s.name] = *id;
  }
  return out;
}

errors::error quarvelIntegration::Unsubscribe(const context::Context& ctx, std::string_view op, std::string_view path,
                                              const std::string& id) {
  return Write(ctx, op, "POST", Base::Fixed, path, im::QuarvelUnsubscribeRequest{id});
}

errors::error quarvelIntegration::UnsubscribeFromCallbacks(const context::Context& ctx, const Subscriptions& ids) {
  for (const auto& s : kSubscriptions) {
    auto it = ids.find(s.name);
    // A kind that was not subscribed is no error; an empty map sends nothing and succeeds.
    if (it == ids.end() || it->second.empty()) continue;
    if (auto err = Unsubscribe(ctx, s.unsubscribeOp, s.unsubscribePath, it->second)) return err;
  }
  return nullptr;
}

errors::error quarvelIntegration::RegisterHealthCallback(const context::Context& ctx) {
  auto text = shared::record::ToJson(im::QuarvelHealthCallbackRequest{HealthURL()});
  if (!text) return errors::Wrap(text.err());
  auto answer = Call(ctx, "RegisterHealthCallback", "POST", Base::Fixed, "/v1/heartbeat/url", http::Body::JSON(*text));
  if (answer.err) return answer.err;
  im::QuarvelSubscribeResponse r;
  // The reply has to parse, although nothing in it is kept.
  if (auto err = shared::record::FromJson(answer.reply.body, r)) return errors::Wrap(err);
  return nullptr;
}

errors::error quarvelIntegration::CheckHealth(const context::Context& ctx) {
  const auto& d = device();
  // Builds the full URL from the terminal's own address and port and hands it to Send, where
  // CheckHealthSecure lets Call work from a base and a path.
  return Send(ctx, "CheckHealth", "GET", "https://" + d.IP + ":" + d.Port + "/heartbeat", std::nullopt, {}).err;
}

errors::error quarvelIntegration::CheckHealthSecure(const context::Context& ctx) {
  return Call(ctx, "CheckHealthSecure", "GET", Base::Fixed, "/v1/heartbeat").err;
}

}  // namespace kova::integrations
