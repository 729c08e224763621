/*
 * Builds a test double of Integrator from lists of method signatures, so that a test can set
 * expectations on the listed calls. Each list is expanded in three ways: to declare recorders in a
 * struct, to declare the mocked methods in MockIntegrator, and to define them in a .cpp unit.
 * MockIntegrator inherits the recorder structs, so the recorders exist before its own constructor
 * body runs and outlive its destructor body. A signature edited in a list therefore changes in all
 * three places at once.
 */
#pragma once
// A GoogleMock double of the integrator that speaks to a terminal. Its methods are listed once (see
// pkg/shared/mock/mock.h) by area, the bodies and recorders of each area compiled once in one of
// three units; its constructor, destructor, and NiceMock and StrictMock forms are in mocks_testing.cpp.
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "pkg/integrations/integrator.h"
#include "pkg/shared/mock/mock.h"

namespace kova::integrations {

// Its reads of a terminal's state and health (mocks_reads_testing.cpp).
#define KOVA_INTEGRATOR_STATE_MOCKS(M, C)                                                                              \
  M(C, errors::error, CaptureTemplates, (const context::Context&, const std::string&, const std::string&), (override)) \
  M(C, errors::error, CheckHealth, (const context::Context&), (override))                                              \
  M(C, errors::error, CheckHealthSecure, (const context::Context&), (override))                                        \
  M(C, errors::Result<kova::models::Users>, GetAllUsers, (const context::Context&), (override))                        \
  M(C, errors::Result<im::QuarvelDeviceSystemInfoResponse>, GetDeviceSystemInfo, (const context::Context&),            \
    (override))                                                                                                        \
  M(C, errors::Result<im::DeviceWiegandSetting>, GetDeviceWiegandSetting, (const context::Context&), (override))       \
  M(C, errors::Result<im::GlobalWiegandSetting>, GetGlobalWiegandSetting, (const context::Context&), (override))       \
  M(C, errors::Result<im::TransactionLogsResponse>, GetTransactionLogs,                                                \
    (const context::Context&, shared::record::Time), (override))

// Its reads of a terminal's settings (mocks_reads_testing.cpp).
#define KOVA_INTEGRATOR_CONFIG_READ_MOCKS(M, C)                                                                     \
  M(C, errors::Result<im::DateTimeConfig>, GetDateTimeConfig, (const context::Context&), (override))                \
  M(C, errors::Result<im::QuarvelDeviceConfigResponse>, GetDeviceConfig, (const context::Context&), (override))     \
  M(C, errors::Result<im::QuarvelDisplayConfigResponse>, GetDisplayConfig, (const context::Context&), (override))   \
  M(C, errors::Result<im::QuarvelUpdateFakeEyeConfigResponse>, GetFakeEyeConfigOnDevice, (const context::Context&), \
    (override))                                                                                                     \
  M(C, errors::Result<im::QuarvelLanguageConfigResponse>, GetLanguageConfig, (const context::Context&), (override)) \
  M(C, errors::Result<im::NetworkConfig>, GetNetworkConfig, (const context::Context&), (override))                  \
  M(C, errors::Result<im::QuarvelVolumeConfigResponse>, GetVolumeConfig, (const context::Context&), (override))

// Its changes to a terminal's settings (mocks_updates_testing.cpp).
#define KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS(M, C)                                                                     \
  M(C, errors::error, UpdateConfigOnDevice, (const context::Context&, const im::QuarvelUpdateDeviceConfigRequest&),   \
    (override))                                                                                                       \
  M(C, errors::error, UpdateDateTimeConfig, (const context::Context&, const im::DateTimeConfig&), (override))         \
  M(C, errors::error, UpdateDisplayConfig, (const context::Context&, const im::QuarvelUpdateDisplayConfigRequest&),   \
    (override))                                                                                                       \
  M(C, errors::error, UpdateFakeEyeConfigOnDevice,                                                                    \
    (const context::Context&, const im::QuarvelUpdateFakeEyeConfigRequest&), (override))                              \
  M(C, errors::error, UpdateLanguageConfig, (const context::Context&, const im::QuarvelUpdateLanguageConfigRequest&), \
    (override))                                                                                                       \
  M(C, errors::error, UpdateNetworkConfig, (const context::Context&, const im::NetworkConfig&), (override))           \
  M(C, errors::error, UpdateVolumeConfig, (const context::Context&, const im::QuarvelUpdateVolumeConfigRequest&),     \
    (override))

// Its Wiegand and firmware updates (mocks_updates_testing.cpp).
#define KOVA_INTEGRATOR_WIEGAND_MOCKS(M, C)                                                                          \
  M(C, errors::error, UpdateDeviceWiegandSetting, (const context::Context&, const im::DeviceWiegandSetting&),        \
    (override))                                                                                                      \
  M(C, errors::error, UpdateDeviceWiegandSettingChecked, (const context::Context&, const im::DeviceWiegandSetting&), \
    (override))                                                                                                      \
  M(C, errors::error, UpdateFirmware,                                                                                \
    (const context::Context&, transport::http::ReaderPtr, const std::string&, const std::string&,                    \
     std::shared_ptr<ProgressData>),                                                                                 \
    (override))                                                                                                      \
  M(C, errors::error, UpdateGlobalWiegandSetting, (const context::Context&, const im::GlobalWiegandSetting&),        \
    (override))                                                                                                      \
  M(C, errors::error, UpdateGlobalWiegandSettingChecked, (const context::Context&, const im::GlobalWiegandSetting&), \
    (override))

// Its commands, users and subscriptions (mocks_testing.cpp).
#define KOVA_INTEGRATOR_ACTION_MOCKS(M, C)                                                                          \
  M(C, errors::error, DeactivateDevice, (const context::Context&), (override))                                      \
  M(C, errors::error, LocateDevice, (const context::Context&), (override))                                          \
  M(C, errors::error, RebootDevice, (const context::Context&), (override))                                          \
  M(C, errors::error, RegisterHealthCallback, (const context::Context&), (override))                                \
  M(C, errors::error, SetDeviceName, (const context::Context&, const im::QuarvelSetDeviceNameRequest&), (override)) \
  M(C, errors::Result<Subscriptions>, SubscribeToCallbacks, (const context::Context&), (override))                  \
  M(C, errors::error, UnsubscribeFromCallbacks, (const context::Context&, const Subscriptions&), (override))        \
  M(C, errors::error, UserCreateSend, (const context::Context&, const kova::models::User&), (override))             \
  M(C, errors::error, UserUpdateSend, (const context::Context&, const kova::models::User&), (override))             \
  M(C, errors::error, UsersDeleteSend, (const context::Context&, const kova::models::Users&), (override))           \
  M(C, errors::Result<IntegratorPtr>, WithOptions, (const CallOptions&), (const, override))

// Joins the area lists for a class that needs the whole interface, as MockIntegrator does. M is a
// macro applied to each entry and C a class name handed on to it. Entries follow one another
// without a separator, so M has to expand to complete declarations or definitions. The areas hold
// 8, 7, 7, 5 and 11 methods, 38 in all. A method belongs in one area: listed in two, it would be
// declared twice in MockIntegrator, which does not compile.
#define KOVA_INTEGRATOR_MOCKS(M, C)         \
  KOVA_INTEGRATOR_STATE_MOCKS(M, C)         \
  KOVA_INTEGRATOR_CONFIG_READ_MOCKS(M, C)   \
  KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS(M, C) \
  KOVA_INTEGRATOR_WIEGAND_MOCKS(M, C)       \
  KOVA_INTEGRATOR_ACTION_MOCKS(M, C)

// The recorders of each area, built and destroyed in the area's unit.
struct MockIntegratorState {
  // Declared here and defaulted in a .cpp unit, so that units including this header do not each
  // generate the code that builds the recorders.
  MockIntegratorState();
  // Out of line for the same reason: an inline destructor would pull the teardown of the recorders
  // into the units that destroy a double.
  ~MockIntegratorState();
  // The second argument is empty on purpose. An empty macro argument is valid, and a recorder
  // declared as a member of this struct needs no class name.
  KOVA_INTEGRATOR_STATE_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};
// Recorders of the seven settings reads. GetFakeEyeConfigOnDevice returns
// QuarvelUpdateFakeEyeConfigResponse, which models.h makes an alias of QuarvelFakeEyeConfig, so a
// canned result is the same record type that the matching update takes.
struct MockIntegratorConfigReads {
  MockIntegratorConfigReads();
  ~MockIntegratorConfigReads();
  KOVA_INTEGRATOR_CONFIG_READ_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};
// Recorders of the seven settings changes. UpdateConfigOnDevice is mocked separately from the
// narrower methods, so an expectation on it is not met by a call to UpdateVolumeConfig, even when
// both carry a sound volume.
struct MockIntegratorConfigUpdates {
  MockIntegratorConfigUpdates();
  ~MockIntegratorConfigUpdates();
  KOVA_INTEGRATOR_CONFIG_UPDATE_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};
// Recorders of the Wiegand and firmware updates. The plain and Checked forms are separate methods
// here, so a test must set its expectation on the form that the code under test calls.
struct MockIntegratorWiegand {
  MockIntegratorWiegand();
  ~MockIntegratorWiegand();
  // UpdateFirmware takes five parameters; the parentheses around them in the list keep their
  // commas from splitting one macro argument into several.
  KOVA_INTEGRATOR_WIEGAND_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};
// Recorders of the commands, users and subscriptions. WithOptions is the one const method in the
// lists, and its entry must say so to override. It returns an IntegratorPtr, so later calls go to
// whichever integrator the test hands back.
struct MockIntegratorActions {
  MockIntegratorActions();
  ~MockIntegratorActions();
  KOVA_INTEGRATOR_ACTION_MOCKS(KOVA_MOCK_DECLARE_RECORDER, )
};

// The double itself. Inheritance from the recorder structs is private, so outside code can convert
// a double to Integrator but not to a recorder struct. The bases are built in the order written
// and destroyed in reverse.
class MockIntegrator : public Integrator,
                       private MockIntegratorState,
                       private MockIntegratorConfigReads,
                       private MockIntegratorConfigUpdates,
                       private MockIntegratorWiegand,
                       private MockIntegratorActions {
 public:
  // Defaulted in mocks_testing.cpp, where it calls the constructors of the five recorder structs.
  MockIntegrator();
  // Under the Itanium C++ ABI this is the class's key function, being its first virtual that is
  // not inline or pure, so the vtable is emitted once, in the unit that defines it.
  ~MockIntegrator() override;
  // Has to stay in the public section, because tests set expectations and make calls through these
  // declarations. The class name is passed here, unlike in the recorder structs.
  KOVA_INTEGRATOR_MOCKS(KOVA_MOCK_DECLARE_CALLS, MockIntegrator)
};

}  // namespace kova::integrations

// Keeps including units from instantiating the NiceMock form themselves; they link against the
// instantiation in mocks_testing.cpp. NiceMock lets calls without an expectation pass silently.
extern template class ::testing::NiceMock<kova::integrations::MockIntegrator>;
// StrictMock fails the test on a call without an expectation, so each call that the code under
// test makes needs one.
extern template class ::testing::StrictMock<kova::integrations::MockIntegrator>;
