/*
 * Tests bulk activation through the router, from the JSON body to the audit entry. A fake
 * component holds each activation at a gate, which lets a test see how many run together before it
 * lets them go. The fake's mutex guards its counters and the audit list, as both are written from
 * background threads. The tests cover repeated ids, the concurrency bound, the operator passed
 * along and the longest list accepted.
 */
#include "pkg/api/handlers/http/device_activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/api/models/devices.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/router.h"
#include "pkg/component/websocket_testing.h"
#include "pkg/dal/mgo/mocks.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::http {
namespace {

// Activations that hold until they are let go, counting how many run at once.
class HeldActivations final : public component::DeviceActivationComponent {
 public:
  // Records the call, then blocks until the gate opens and reports success for the id.
  component::Activation Activate(const context::Context& ctx, const std::string& id) override {
    std::unique_lock lock(mu);
    ++calls[id];
    const auto* user = context::ValueOf<kova::models::User>(ctx, "user");
    operators.push_back(user ? user->ID : "");
    // The peak is updated on entry under the lock, so it catches the highest overlap even if it
    // lasts only a moment.
    most = std::max(most, ++running);
    cv.notify_all();
    // Waiting releases the mutex, which is what lets further activations enter and be counted.
    cv.wait(lock, [&] { return open; });
    --running;
    kova::models::Device d;
    d.ID = id;
    return {d, nullptr};
  }
  errors::error AuthenticateDevice(const context::Context&, kova::models::Device&, bool) override { return nullptr; }
  errors::Result<component::CheckInOutcome> CheckIn(const context::Context&, const api::models::CheckInDeviceRequest&,
                                                    const std::string&) override {
    // These tests do not reach this call; an error would make an unexpected use show up.
    return errors::error(errors::New("unused"));
  }
  errors::Result<std::pair<kova::models::Device, bool>> CreateOrUpdate(
      const context::Context&, const api::models::CheckInDeviceRequest&) override {
    return errors::error(errors::New("unused"));
  }
  errors::Result<kova::models::SystemSetting> FetchSettings(const context::Context&) override {
    return errors::error(errors::New("unused"));
  }

  std::mutex mu;
  std::condition_variable cv;
  // The gate. Set it under mu and notify cv, or set it before the first activation starts.
  bool open = false;
  int running = 0;
  int most = 0;
  std::map<std::string, int> calls;
  std::vector<std::string> operators;
};

class ActivateManyTest : public ::testing::Test {
 protected:
  ActivateManyTest() {
    auto rules = validator::New({});
    EXPECT_TRUE(rules.ok());
    auto storage = std::make_shared<::testing::NiceMock<dal::mgo::MockPersistent>>();
    auto audit = [this](const context::Context& ctx, const std::optional<kova::models::Device>&,
                        const kova::models::Result&) -> errors::error {
      // Audits come from several threads at once, so the list needs a lock. The fake has released
      // this same mutex by the time it returns, so there is no deadlock.
      std::lock_guard lock(activations->mu);
      const auto* user = context::ValueOf<kova::models::User>(ctx, "user");
      audited.push_back(user ? user->ID : "");
      return nullptr;
    };
    handler = std::make_shared<DeviceActivationHandler>(activations, audit, websocket,
                                                        component::NewValidatorComponent(storage, *rules, log), log,
                                                        context::Background());
    // Registers on both routers, though requests go to the API one directly, hence the paths
    // without a prefix.
    RegisterDeviceActivationHandlers(handler)(root, api);
  }

  // Sends one request as the user "admin-id" and blocks until it is answered. Ids are put into the
  // JSON unescaped, so they must hold no quotes or backslashes: a and b give {"ids":["a","b"]}.
  server::http::RecordingWriter Post(const std::vector<std::string>& ids) {
    std::string body = R"({"ids":[)";
    for (std::size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
    body += "]}";
    server::http::Request r("POST", "/devices/activateMany");
    r.SetBody(body);
    kova::models::User admin;
    admin.ID = "admin-id";
    r.context.user = std::make_shared<const kova::models::User>(admin);
    server::http::RecordingWriter w;
    api.ServeHTTP(w, r);
    return w;
  }

  std::shared_ptr<HeldActivations> activations = std::make_shared<HeldActivations>();
  std::shared_ptr<component::testing::PushRecorder> websocket = std::make_shared<component::testing::PushRecorder>();
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  std::shared_ptr<DeviceActivationHandler> handler;
  server::Router root;
  server::Router api;
  std::vector<std::string> audited;
};

// Many ids, each listed twice: no more than the bound run at once, and each id runs once, under
// the signed-in operator.
TEST_F(ActivateManyTest, EachIdOnceAtMostTheBoundAtOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("d" + std::to_string(i));
  std::vector<std::string> twice = ids;
  // Appending the whole list again puts the two copies of an id 40 places apart, so dropping only
  // neighbouring repeats would not pass.
  twice.insert(twice.end(), ids.begin(), ids.end());
  server::http::RecordingWriter answer;
  // Runs on its own thread because the request cannot finish until the gate is opened below.
  std::thread request([&] { answer = Post(twice); });
  {
    std::unique_lock lock(activations->mu);
    // Waits until the bound is reached, not for a fixed time; if fewer could run at once, the test
    // would hang here instead of failing.
    activations->cv.wait(lock, [&] { return activations->running == static_cast<int>(kActivationsAtOnce); });
    EXPECT_EQ(activations->calls.size(), kActivationsAtOnce) << "the others wait their turn";
    activations->open = true;
    activations->cv.notify_all();
  }
  request.join();
  ASSERT_EQ(answer.Status(), 200) << answer.body;
  api::models::ActivateManyResponse body;
  ASSERT_EQ(shared::record::FromJson(answer.body, body), nullptr) << answer.body;
  // Answers list ids in order of completion, so both sides are sorted before they are compared.
  std::sort(body.SuccessIDs.begin(), body.SuccessIDs.end());
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(body.SuccessIDs, sorted) << "each id once";
  EXPECT_TRUE(body.FailedIDs.empty());
  // Read without the lock: the request has ended, and it answers 200 only after each activation
  // has delivered its outcome.
  EXPECT_EQ(activations->most, static_cast<int>(kActivationsAtOnce));
  ASSERT_EQ(activations->calls.size(), ids.size());
  for (const auto& [id, n] : activations->calls) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(activations->operators, std::vector<std::string>(ids.size(), "admin-id"));
  // The operator must reach the audit too, which shows that the user is carried into the
  // background work.
  EXPECT_EQ(audited, std::vector<std::string>(ids.size(), "admin-id"));
}

TEST_F(ActivateManyTest, ALongerListIsRefusedBeforeAnyActivation) {
  struct Case {
    std::size_t count;
    int status;
  };
  // Opened in advance, since the requests here run on the test's own thread and nothing could open
  // the gate later.
  activations->open = true;
  // The two sides of the limit: 1000 ids are all activated, while 1001 give 400 and no activation
  // at all.
  for (const Case c : {Case{1000, 200}, Case{1001, 400}}) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.count; ++i) ids.push_back("n" + std::to_string(c.count) + "-" + std::to_string(i));
    // Cleared for each case, so that the calls of the accepted list are not counted against the
    // refused one.
    activations->calls.clear();
    EXPECT_EQ(Post(ids).Status(), c.status) << c.count;
    EXPECT_EQ(activations->calls.size(), c.status == 200 ? c.count : 0u) << c.count;
  }
}

}  // namespace
}  // namespace kova::api::handlers::http
