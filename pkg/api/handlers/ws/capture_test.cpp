/*
 * Checks the capture handler with a fake starter that records its calls and returns a preset
 * error. A real validator runs over mocked storage, so the rules on the request are tested along
 * with the reading of it. The tests cover whose socket is used, which payloads never reach the
 * starter and how its errors are translated.
 */
#include "pkg/api/handlers/ws/capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/dal/mgo/mocks.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::ws {
namespace {

namespace cause = errors::cause;

struct Capture : ::testing::Test {
  Capture() {
    auto rules = validator::New({});
    EXPECT_TRUE(rules.ok());
    auto storage = std::make_shared<::testing::NiceMock<dal::mgo::MockPersistent>>();
    // Each start is recorded as socket, device and user joined by bars. The lambda captures the
    // fixture and reads result at call time, so a test can change it between calls.
    handler = std::make_shared<OnCaptureBiometricsHandler>(
        [this](const context::Context&, const std::string& socket, const kova::models::OnCaptureBiometrics& r) {
          started.push_back(socket + "|" + r.DeviceID + "|" + r.UserID);
          return result;
        },
        component::NewValidatorComponent(storage, *rules, log), log);
  }
  // Every event comes from socket "sess", whatever the payload says.
  errors::error Handle(std::string payload) {
    return handler->Handle(context::Background(), hub::Event{"sess", "userCaptureBiometrics", std::move(payload)});
  }

  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  std::shared_ptr<OnCaptureBiometricsHandler> handler;
  std::vector<std::string> started;
  // Null by default, which makes the starter succeed.
  errors::error result;
};

TEST_F(Capture, StartsForTheSocketOfTheConnection) {
  // The socketID in the payload must be ignored: the record shows "sess", not "someone-else".
  EXPECT_EQ(Handle(R"({"deviceID":"d1","userID":"U 1","socketID":"someone-else"})"), nullptr);
  EXPECT_EQ(Handle(R"({"deviceID":"d2"})"), nullptr);
  // The second request has no user, which is allowed, so its record ends in an empty part.
  EXPECT_EQ(started, (std::vector<std::string>{"sess|d1|U 1", "sess|d2|"}));
  EXPECT_EQ(log->Count(logger::Level::Error, "[WEBSOCKET EVENT] userCaptureBiometrics [SocketID] sess"), 2u);
}

TEST_F(Capture, RequestsThatCannotBeReadAreNotStarted) {
  // Covers text that is not JSON, JSON that is not an object, and a device ID that is missing,
  // empty or a number.
  for (const char* payload : {"", "not json", "[]", "42", "{}", R"({"deviceID":""})", R"({"deviceID":7})"}) {
    auto err = Handle(payload);
    EXPECT_TRUE(errors::IsCause(err, {cause::CaptureBiometricsFailed})) << payload << ": " << errors::Text(err);
  }
  EXPECT_TRUE(started.empty());
}

TEST_F(Capture, OnlyABusyTerminalIsToldApart) {
  struct Case {
    errors::error given;
    cause::Code told;
  };
  const std::vector<Case> cases = {
      {errors::Cause(cause::DeviceIsBusy), cause::DeviceIsBusy},
      {errors::Cause(cause::DeviceNotFound), cause::CaptureBiometricsFailed},
      {errors::Cause(cause::DeviceOffline), cause::CaptureBiometricsFailed},
      {errors::Cause(cause::DeviceNotRespond), cause::CaptureBiometricsFailed},
      {errors::Cause(cause::CaptureResultParameterError), cause::CaptureBiometricsFailed},
      {errors::Cause(cause::CaptureResultUndefined), cause::CaptureBiometricsFailed},
      {errors::New("storage down"), cause::CaptureBiometricsFailed},
  };
  for (const auto& c : cases) {
    // The fixture is reused, so the error is replaced before each call.
    result = c.given;
    auto err = Handle(R"({"deviceID":"d1"})");
    EXPECT_TRUE(errors::IsCause(err, {c.told})) << errors::Text(c.given) << " gave " << errors::Text(err);
  }
}

}  // namespace
}  // namespace kova::api::handlers::ws
