/*
 * Checks the socket endpoint and the inbound-event handlers at two levels. The error notice runs
 * against a recording hub that keeps what was sent, while the endpoint runs behind a listener, so
 * that handshakes and refusals are read off the wire. Both endpoint tests build the same fixture,
 * whose gate puts a fixed session id into the request; that id is then the address under which a
 * message reaches the opened socket.
 */
#include "pkg/api/handlers/ws/ws.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/router.h"
#include "pkg/logger/testing.h"
#include "pkg/transport/websocket/fake_hub.h"
#include "pkg/transport/websocket/test_client.h"

namespace kova::api::handlers::ws {
namespace {

using namespace std::chrono_literals;
namespace cause = errors::cause;

using FakeHub = transport::websocket::testing::RecordingHub;
using component::NewWebsocketComponent;

// Settings in English.
integrations::SettingsReader English() {
  return [](const context::Context&) -> errors::Result<std::optional<models::SystemSetting>> {
    return std::optional(models::SystemSetting{});
  };
}

TEST(ErrorNotifyHandler, TellsTheSocketOfTheFailedEvent) {
  auto fake = std::make_shared<FakeHub>();
  auto log = std::make_shared<logger::RecordingLogger>();
  auto ws = NewWebsocketComponent(English(), fake, log);
  ErrorNotifyHandler notify(ws, log);
  hub::Event e{"sess", "userCaptureBiometrics", "{}"};
  EXPECT_EQ(notify.Handle(component::kErrorNotify, e, errors::Cause(cause::CaptureBiometricsFailed)), nullptr);
  // The expected payload is the cause's text encoded as JSON, because the recording hub keeps
  // payloads in their encoded form.
  auto text = shared::record::ToJson(std::string(cause::Text(cause::CaptureBiometricsFailed, "")));
  EXPECT_EQ(fake->sent, (std::vector<FakeHub::Sent>{{"sess", "errorNotify", *text}}));
  EXPECT_EQ(log->Count(logger::Level::Error, "[ACTION] userCaptureBiometrics [SocketID] sess"), 1u);
}

TEST(RegisterEventHandlers, NeedsTheCaptureHandler) {
  auto real = hub::NewService(context::Background(), std::make_shared<logger::RecordingLogger>());
  auto ws = NewWebsocketComponent(English(), real, std::make_shared<logger::RecordingLogger>());
  // A null capture handler must come back as an error from the registration, so that its absence
  // shows at start-up and not at the first capture event.
  EXPECT_TRUE(errors::Is(RegisterEventHandlers(*real, ws, nullptr, std::make_shared<logger::RecordingLogger>()),
                         hub::kInvalidEventHandler));
}

// "/api/ws" behind a gate that gives every request the session "sess-1".
struct Endpoint {
  Endpoint() {
    auto root = std::make_shared<server::Router>();
    auto api = std::make_shared<server::Router>("/api");
    api->StrictSlash(true);
    RegisterWebsocketHandlers(std::make_shared<WebsocketHandler>(service, log))(*root, *api);
    middleware::MiddlewareHandler session([](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
      r.context.session_id = "sess-1";
      next.ServeHTTP(w, r);
      return errors::error();
    });
    // The session step wraps the API router, so the session id is in the request before the socket
    // handler reads it.
    root->PathPrefix("/api", middleware::Chain({session}, api));
    listener = std::make_unique<transport::websocket::testing::Listener>(root);
    EXPECT_EQ(websocket->Serve(context::Background()), nullptr);
  }

  // The order of these members matters: initializers run in declaration order, and the hub needs
  // the log, the component both. The listener stays null until the constructor's body, which runs
  // after all of them.
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  std::unique_ptr<transport::websocket::testing::Listener> listener;
  hub::ServicePtr websocket = hub::NewService(context::Background(), log);
  component::WebsocketComponentPtr service = NewWebsocketComponent(English(), websocket, log);
};

TEST(WebsocketHandler, OpensSocketsUnderTheSessionID) {
  Endpoint e;
  transport::websocket::testing::Client c(e.listener->Port(), "/api/ws");
  ASSERT_TRUE(c.open);
  std::optional<std::string> got;
  // A message sent before the registration is lost without an error, so each round sends again and
  // waits up to 100 ms for a frame. 50 rounds bound the waiting at about 5 s.
  for (int i = 0; i < 50 && !got; ++i) {  // the socket is registered shortly after the handshake
    ASSERT_EQ(e.service->Send(component::kTransactionLog, std::string("t1"), {"sess-1"}), nullptr);
    got = c.Read(100ms);
  }
  EXPECT_EQ(got, "{\"socketID\":\"sess-1\",\"eventType\":\"transactionLog\",\"payload\":\"t1\"}\n");
}

TEST(WebsocketHandler, WritesNothingAfterARefusedHandshake) {
  Endpoint e;
  struct Case {
    std::string name, request, status_line, body;
  };
  // The headers of a complete upgrade, so that the cases using them are refused for their method
  // or origin alone and not for a missing header.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  std::vector<Case> cases = {
      {"post", "POST /api/ws HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + upgrade + "\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed\n"},
      {"plain get", "GET /api/ws HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad Request\n"},
      {"foreign origin", "GET /api/ws HTTP/1.1\r\nHost: h\r\nOrigin: http://evil\r\n" + upgrade + "\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden\n"},
  };
  for (const auto& c : cases) {
    auto answer = transport::websocket::testing::RawExchange(e.listener->Port(), c.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.name;
    // Everything past the blank line counts as body, so a second answer written after the refusal
    // would show as extra text and fail the comparison.
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kova::api::handlers::ws
