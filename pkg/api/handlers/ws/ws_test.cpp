#include "pkg/api/handlers/ws/ws.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/middleware/handlers.h"
#include "pkg/api/server/router.h"
#include "pkg/logger/testing.h"
#include "pkg/transport/websocket/test_client.h"

namespace kova::api::handlers::ws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace cause = errors::cause;

// Records what reaches the hub; Unicast to "broken" fails.
class FakeHub final : public hub::Service {
 public:
  struct Sent {
    std::string to, type, payload;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  errors::error Accept(http::ResponseWriter&, http::Request&, const std::string&) override { return nullptr; }
  errors::error Broadcast(const hub::EventType& type, const hub::Payload& payload) override {
    return Record("*", type, payload);
  }
  errors::error RegisterHandlers(const std::vector<hub::Options>&) override { return nullptr; }
  void Serve(const context::Context&) override {}
  errors::error Shutdown() override { return nullptr; }
  errors::error Unicast(const std::string& id, const hub::EventType& type, const hub::Payload& payload) override {
    if (id == "broken") return errors::New("hub is gone");
    return Record(id, type, payload);
  }
  std::vector<Sent> sent;

 private:
  errors::error Record(const std::string& to, const hub::EventType& type, const hub::Payload& payload) {
    auto json = payload.Encode();
    if (!json) return json.err();
    sent.push_back({to, type.String(), *json});
    return nullptr;
  }
};

struct Settings {
  errors::Result<std::optional<models::SystemSetting>> answer = std::optional<models::SystemSetting>();
  int reads = 0;
  SettingsReader Reader() {
    return [this](const context::Context&) {
      ++reads;
      return answer;
    };
  }
  void Language(std::string lang) {
    models::SystemSetting s;
    s.Language = std::move(lang);
    answer = std::optional(s);
  }
};

std::string Quoted(std::string_view text) { return *shared::record::ToJson(std::string(text)); }

TEST(WebsocketComponent, SendsErrorsAsTextInTheSettingsLanguage) {
  struct Case {
    std::string name, language;
    errors::error payload;
    std::string want;
  };
  auto busy = errors::Cause(cause::DeviceIsBusy);
  std::vector<Case> cases = {
      {"german", "de", busy, std::string(cause::Text(cause::DeviceIsBusy, "de"))},
      {"english by default", "", busy, std::string(cause::Text(cause::DeviceIsBusy, "en"))},
      {"uncoded", "fr", errors::New("socket reset"), std::string(cause::Text(cause::InternalError, "fr"))},
  };
  ASSERT_NE(cases[0].want, cases[1].want);
  for (const auto& c : cases) {
    Settings settings;
    settings.Language(c.language);
    auto fake = std::make_shared<FakeHub>();
    auto ws = NewWebsocketComponent(settings.Reader(), fake, std::make_shared<logger::RecordingLogger>());
    EXPECT_EQ(ws->Send(kErrorNotify, c.payload, {"s1"}), nullptr) << c.name;
    EXPECT_EQ(fake->sent, (std::vector<FakeHub::Sent>{{"s1", "errorNotify", Quoted(c.want)}})) << c.name;
    EXPECT_EQ(settings.reads, 1) << c.name;
  }
}

TEST(WebsocketComponent, SendsNothingWithoutReadableSettings) {
  Settings missing;
  Settings broken;
  broken.answer = errors::New("server selection timeout");
  struct Case {
    Settings* settings;
    cause::Code want;
  };
  for (auto c : {Case{&missing, cause::SettingsNotFound}, Case{&broken, cause::InternalError}}) {
    auto fake = std::make_shared<FakeHub>();
    auto ws = NewWebsocketComponent(c.settings->Reader(), fake, std::make_shared<logger::RecordingLogger>());
    auto err = ws->Send(kErrorNotify, errors::New("x"));
    EXPECT_TRUE(errors::IsCause(err, {c.want})) << errors::Text(err);
    EXPECT_TRUE(fake->sent.empty());
  }
}

TEST(WebsocketComponent, BroadcastsOrSendsToEachSocketGiven) {
  Settings settings;
  auto fake = std::make_shared<FakeHub>();
  auto ws = NewWebsocketComponent(settings.Reader(), fake, std::make_shared<logger::RecordingLogger>());
  EXPECT_EQ(ws->Send(kTransactionLog, std::string("t1")), nullptr);
  auto err = ws->Send(kUserDeleted, std::vector<std::string>{"u"}, {"a", "broken", "b"});
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(errors::Text(err), HasSubstr("hub is gone"));
  EXPECT_EQ(fake->sent, (std::vector<FakeHub::Sent>{{"*", "transactionLog", R"("t1")"},
                                                    {"a", "userDeleted", R"(["u"])"},
                                                    {"b", "userDeleted", R"(["u"])"}}));
  EXPECT_EQ(settings.reads, 0);
}

TEST(ErrorNotifyHandler, TellsTheSocketOfTheFailedEvent) {
  Settings settings;
  settings.Language("");
  auto fake = std::make_shared<FakeHub>();
  auto log = std::make_shared<logger::RecordingLogger>();
  auto ws = NewWebsocketComponent(settings.Reader(), fake, log);
  ErrorNotifyHandler notify(ws, log);
  hub::Event e{"sess", "userCaptureBiometrics", "{}"};
  EXPECT_EQ(notify.Handle(kErrorNotify, e, errors::Cause(cause::CaptureBiometricsFailed)), nullptr);
  EXPECT_EQ(fake->sent, (std::vector<FakeHub::Sent>{
                            {"sess", "errorNotify", Quoted(cause::Text(cause::CaptureBiometricsFailed, ""))}}));
  EXPECT_EQ(log->Count(logger::Level::Error, "[ACTION] userCaptureBiometrics [SocketID] sess"), 1u);
}

TEST(RegisterEventHandlers, NeedsTheCaptureHandler) {
  Settings settings;
  auto real = hub::NewService(context::Background(), std::make_shared<logger::RecordingLogger>());
  auto ws = NewWebsocketComponent(settings.Reader(), real, std::make_shared<logger::RecordingLogger>());
  EXPECT_TRUE(errors::Is(RegisterEventHandlers(*real, ws, nullptr, std::make_shared<logger::RecordingLogger>()),
                         hub::kInvalidEventHandler));
}

// "/api/ws" behind a gate that gives every request the session "sess-1".
struct Endpoint {
  Endpoint() {
    auto root = std::make_shared<server::Router>();
    auto api = std::make_shared<server::Router>("/api");
    api->StrictSlash(true);
    RegisterWebsocketHandlers(std::make_shared<WebsocketHandler>(component, log))(*root, *api);
    middleware::MiddlewareHandler session([](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
      r.context.session_id = "sess-1";
      next.ServeHTTP(w, r);
      return errors::error();
    });
    root->PathPrefix("/api", middleware::Chain({session}, api));
    listener = std::make_unique<transport::websocket::testing::Listener>(root);
    websocket->Serve(context::Background());
  }

  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  Settings settings;
  std::unique_ptr<transport::websocket::testing::Listener> listener;
  hub::ServicePtr websocket = hub::NewService(context::Background(), log);
  WebsocketComponentPtr component = NewWebsocketComponent(settings.Reader(), websocket, log);
};

TEST(WebsocketHandler, OpensSocketsUnderTheSessionID) {
  Endpoint e;
  transport::websocket::testing::Client c(e.listener->Port(), "/api/ws");
  ASSERT_TRUE(c.open);
  std::optional<std::string> got;
  for (int i = 0; i < 50 && !got; ++i) {  // the socket is registered shortly after the handshake
    ASSERT_EQ(e.component->Send(kTransactionLog, std::string("t1"), {"sess-1"}), nullptr);
    got = c.Read(100ms);
  }
  EXPECT_EQ(got, "{\"socketID\":\"sess-1\",\"eventType\":\"transactionLog\",\"payload\":\"t1\"}\n");
}

TEST(WebsocketHandler, WritesNothingAfterARefusedHandshake) {
  Endpoint e;
  struct Case {
    std::string name, request, status_line, body;
  };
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
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kova::api::handlers::ws
