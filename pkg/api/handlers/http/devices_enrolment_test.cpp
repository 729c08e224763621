/*
 * Checks the enrolment list from the handler down to a mocked repository, with the real devices
 * component in between. One table pairs what storage gives back with the expected status and exact
 * JSON body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/handlers/http/devices.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/dal/mgo/mocks_devices.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::http {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Sets just the three fields these cases depend on; the rest keep their defaults.
kova::models::Device Terminal(std::string id, std::string name, bool isDefault) {
  kova::models::Device d;
  d.ID = std::move(id);
  d.DeviceName = std::move(name);
  d.IsDefault = isDefault;
  return d;
}

TEST(EnrolmentDevicesList, AnswersTheListedTerminalsAndTheirDefault) {
  struct Case {
    std::string name;
    errors::Result<kova::models::Devices> stored;
    int status;
    std::string body;
  };
  // With nothing stored the enrolmentDevices key is absent, not an empty array, while
  // defaultDevice is present in each 200 body. The default also stays in the list, as d2 does in
  // the third case.
  const std::vector<Case> cases = {
      {"none", kova::models::Devices{}, 200, R"({"defaultDevice":{"id":"","name":""}})"},
      {"no default", kova::models::Devices{Terminal("d1", "Door", false)}, 200,
       R"({"defaultDevice":{"id":"","name":""},"enrolmentDevices":[{"id":"d1","name":"Door"}]})"},
      {"default second", kova::models::Devices{Terminal("d1", "Door", false), Terminal("d2", "Gate", true)}, 200,
       R"({"defaultDevice":{"id":"d2","name":"Gate"},"enrolmentDevices":[{"id":"d1","name":"Door"},)"
       R"({"id":"d2","name":"Gate"}]})"},
      {"storage down", errors::error(errors::New("storage down")), 500, ""},
  };
  for (const auto& c : cases) {
    auto storage = std::make_shared<NiceMock<dal::mgo::MockPersistent>>();
    auto devices = std::make_shared<NiceMock<dal::mgo::MockDevicesRepository>>();
    ON_CALL(*storage, Devices()).WillByDefault(Return(devices));
    ON_CALL(*devices, Find(_, _, _)).WillByDefault(Return(c.stored));
    auto log = std::make_shared<logger::RecordingLogger>();
    // The validator may be null because EnrolmentDevicesList takes no query or body and never
    // calls it.
    DeviceHandler handler(component::NewDevicesComponent(storage, nullptr, log), nullptr, log);
    web::RecordingWriter w;
    web::Request r("GET", "/api/devices/enrolment");
    auto answer = handler.EnrolmentDevicesList(w, r);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->HTTPCode(), c.status) << c.name;
    if (c.status != 200) {
      // The plain storage error must have gained the InternalError cause on its way up. An error
      // answer has no expected body, so the case ends here.
      EXPECT_TRUE(errors::IsCause(std::get<errors::error>(answer->GetPayload()), {errors::cause::InternalError}));
      continue;
    }
    auto body = answer->MarshalBody();
    ASSERT_TRUE(body.ok()) << c.name;
    EXPECT_EQ(*body, c.body) << c.name;
  }
}

}  // namespace
}  // namespace kova::api::handlers::http
