/*
 * Checks what Send passes to the hub, using a hub that records sends and a settings reader that
 * gives a prepared answer and counts its reads. The cases cover error payloads put into the
 * settings' language, settings that are absent or fail to load, and the choice between a broadcast
 * and single sockets. The read count shows that only error payloads need the settings.
 */
#include "pkg/component/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logger/testing.h"
#include "pkg/transport/websocket/fake_hub.h"

namespace kova::component {
namespace {

using ::testing::HasSubstr;
using FakeHub = transport::websocket::testing::RecordingHub;
namespace cause = errors::cause;

// The reader captures this object by pointer, so it must outlive the component that holds the
// reader. Until a test sets it, the answer is a successful read without a document.
struct Settings {
  errors::Result<std::optional<models::SystemSetting>> answer = std::optional<models::SystemSetting>();
  int reads = 0;
  integrations::SettingsReader Reader() {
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

// The hub records payloads as JSON, so an expected text has to be compared in its quoted form.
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
  // If the German and English texts were equal, the first two cases would pass whatever language
  // was used.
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
  // An absent document gives SettingsNotFound, while a read that fails with a plain error is seen
  // as InternalError.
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
  // The failing id stands in the middle, so the record for b proves that sending goes on after a
  // failure.
  auto err = ws->Send(kUserDeleted, std::vector<std::string>{"u"}, {"a", "broken", "b"});
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(errors::Text(err), HasSubstr("hub is gone"));
  EXPECT_EQ(fake->sent, (std::vector<FakeHub::Sent>{{"*", "transactionLog", R"("t1")"},
                                                    {"a", "userDeleted", R"(["u"])"},
                                                    {"b", "userDeleted", R"(["u"])"}}));
  // These settings hold no document, so a needless read would also have turned the sends into
  // errors.
  EXPECT_EQ(settings.reads, 0);
}

}  // namespace
}  // namespace kova::component
