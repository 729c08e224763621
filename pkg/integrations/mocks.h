#pragma once
// A GoogleMock double of the integrator that speaks to a terminal. Its constructor and destructor,
// and its NiceMock and StrictMock forms, are in mocks_testing.cpp, so that its mocked methods are
// compiled there once.
#include <memory>
#include <string>

#include <gmock/gmock.h>

#include "pkg/integrations/integrator.h"

namespace kova::integrations {

class MockIntegrator : public Integrator {
 public:
  MockIntegrator();
  ~MockIntegrator() override;
  MOCK_METHOD(errors::error, CaptureTemplates, (const context::Context&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(errors::error, CheckHealth, (const context::Context&), (override));
  MOCK_METHOD(errors::error, CheckHealthSecure, (const context::Context&), (override));
  MOCK_METHOD(errors::error, DeactivateDevice, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<kova::models::Users>, GetAllUsers, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::DateTimeConfig>, GetDateTimeConfig, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::QuarvelDeviceConfigResponse>, GetDeviceConfig, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::QuarvelDeviceSystemInfoResponse>, GetDeviceSystemInfo, (const context::Context&),
              (override));
  MOCK_METHOD(errors::Result<im::DeviceWiegandSetting>, GetDeviceWiegandSetting, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::QuarvelDisplayConfigResponse>, GetDisplayConfig, (const context::Context&),
              (override));
  MOCK_METHOD(errors::Result<im::QuarvelUpdateFakeEyeConfigResponse>, GetFakeEyeConfigOnDevice,
              (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::GlobalWiegandSetting>, GetGlobalWiegandSetting, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::QuarvelLanguageConfigResponse>, GetLanguageConfig, (const context::Context&),
              (override));
  MOCK_METHOD(errors::Result<im::NetworkConfig>, GetNetworkConfig, (const context::Context&), (override));
  MOCK_METHOD(errors::Result<im::TransactionLogsResponse>, GetTransactionLogs,
              (const context::Context&, shared::record::Time), (override));
  MOCK_METHOD(errors::Result<im::QuarvelVolumeConfigResponse>, GetVolumeConfig, (const context::Context&), (override));
  MOCK_METHOD(errors::error, LocateDevice, (const context::Context&), (override));
  MOCK_METHOD(errors::error, RebootDevice, (const context::Context&), (override));
  MOCK_METHOD(errors::error, RegisterHealthCallback, (const context::Context&), (override));
  MOCK_METHOD(errors::error, SetDeviceName, (const context::Context&, const im::QuarvelSetDeviceNameRequest&),
              (override));
  MOCK_METHOD(errors::Result<Subscriptions>, SubscribeToCallbacks, (const context::Context&), (override));
  MOCK_METHOD(errors::error, UnsubscribeFromCallbacks, (const context::Context&, const Subscriptions&), (override));
  MOCK_METHOD(errors::error, UpdateConfigOnDevice,
              (const context::Context&, const im::QuarvelUpdateDeviceConfigRequest&), (override));
  MOCK_METHOD(errors::error, UpdateDateTimeConfig, (const context::Context&, const im::DateTimeConfig&), (override));
  MOCK_METHOD(errors::error, UpdateDeviceWiegandSetting, (const context::Context&, const im::DeviceWiegandSetting&),
              (override));
  MOCK_METHOD(errors::error, UpdateDeviceWiegandSettingChecked,
              (const context::Context&, const im::DeviceWiegandSetting&), (override));
  MOCK_METHOD(errors::error, UpdateDisplayConfig,
              (const context::Context&, const im::QuarvelUpdateDisplayConfigRequest&), (override));
  MOCK_METHOD(errors::error, UpdateFakeEyeConfigOnDevice,
              (const context::Context&, const im::QuarvelUpdateFakeEyeConfigRequest&), (override));
  MOCK_METHOD(errors::error, UpdateFirmware,
              (const context::Context&, transport::http::ReaderPtr, const std::string&, const std::string&,
               std::shared_ptr<ProgressData>),
              (override));
  MOCK_METHOD(errors::error, UpdateGlobalWiegandSetting, (const context::Context&, const im::GlobalWiegandSetting&),
              (override));
  MOCK_METHOD(errors::error, UpdateGlobalWiegandSettingChecked,
              (const context::Context&, const im::GlobalWiegandSetting&), (override));
  MOCK_METHOD(errors::error, UpdateLanguageConfig,
              (const context::Context&, const im::QuarvelUpdateLanguageConfigRequest&), (override));
  MOCK_METHOD(errors::error, UpdateNetworkConfig, (const context::Context&, const im::NetworkConfig&), (override));
  MOCK_METHOD(errors::error, UpdateVolumeConfig, (const context::Context&, const im::QuarvelUpdateVolumeConfigRequest&),
              (override));
  MOCK_METHOD(errors::error, UserCreateSend, (const context::Context&, const kova::models::User&), (override));
  MOCK_METHOD(errors::error, UserUpdateSend, (const context::Context&, const kova::models::User&), (override));
  MOCK_METHOD(errors::error, UsersDeleteSend, (const context::Context&, const kova::models::Users&), (override));
  MOCK_METHOD(errors::Result<IntegratorPtr>, WithOptions, (const CallOptions&), (const, override));
};

}  // namespace kova::integrations

extern template class ::testing::NiceMock<kova::integrations::MockIntegrator>;
extern template class ::testing::StrictMock<kova::integrations::MockIntegrator>;
