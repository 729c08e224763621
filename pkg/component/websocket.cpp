/*
 * Sends events to browsers through the websocket hub and hands upgrade requests to it. Send turns
 * an error payload into text first, asking the system settings for the language, and then both
 * kinds of payload go through Deliver, which picks a broadcast or one unicast for each id. When
 * the settings can't be read or are absent, nothing is sent and that error is returned.
 */
#include "pkg/component/websocket.h"

#include "pkg/api/server/http/websocket.h"

namespace kova::component {
namespace {

namespace http = api::server::http;
namespace hub = transport::websocket;

class websocketComponent final : public WebsocketComponent {
 public:
  websocketComponent(integrations::SettingsReader settings, hub::ServicePtr websocket, logger::LoggerPtr logger)
      : settingsRepo_(std::move(settings)), websocket_(std::move(websocket)), logger_(std::move(logger)) {}

  errors::error Send(const WebsocketAction& type, const hub::Payload& payload,
                     const std::vector<std::string>& socket_ids) override {
    if (payload.Error()) {
      auto text = ErrorText(payload.Error());
      if (!text) return text.err();
      return Deliver(type, hub::Payload(*text), socket_ids);
    }
    return Deliver(type, payload, socket_ids);
  }

  errors::error Serve(http::ResponseWriter& w, http::Request& r, const std::string& socket_id) override {
    http::RequestUpgrade upgrade(w, r);
    return websocket_->Accept(upgrade, socket_id);
  }

 private:
  errors::error Deliver(const WebsocketAction& type, const hub::Payload& payload,
                        const std::vector<std::string>& socket_ids) {
    if (socket_ids.empty()) return websocket_->Broadcast(type, payload);
    errors::ErrorsRef failures;
    // A failed unicast is collected and the loop goes on: with ids a, broken and b, where only
    // broken fails, a and b still get the event and the caller gets the one failure.
    for (const auto& id : socket_ids) {
      if (auto err = websocket_->Unicast(id, type, payload)) failures = errors::Append(failures, err);
    }
    return errors::ErrorOrNil(failures);
  }

  // The error's text in the language of the system settings.
  errors::Result<std::string> ErrorText(const errors::error& err) {
    auto settings = settingsRepo_(context::Background());
    if (!settings) return errors::error(errors::Wrap(settings.err()));
    // A read can succeed and still hold no document, so this is a second check with its own cause.
    if (!*settings) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
    return errors::Unwrap(err, (*settings)->Language);
  }

  integrations::SettingsReader settingsRepo_;
  hub::ServicePtr websocket_;
  logger::LoggerPtr logger_;
};

}  // namespace

WebsocketComponentPtr NewWebsocketComponent(integrations::SettingsReader settings, hub::ServicePtr websocket,
                                            logger::LoggerPtr logger) {
  return std::make_shared<websocketComponent>(std::move(settings), std::move(websocket), std::move(logger));
}

}  // namespace kova::component
