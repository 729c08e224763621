/*
 * Notes calls as text lines in a Calls object that the test and all clients share. A test fills
 * offline and failing with call numbers, hands the object to the first client and reads Lines
 * afterwards. WithOptions gives out further clients on the same object, so numbering runs across
 * all of them. Only the subscription, health and user-sending calls leave a line; the rest just
 * succeed.
 */
#pragma once
// A terminal client for tests: every terminal answers at once and each call is written down.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/integrations/integrator.h"

namespace kova::interface_watcher::testing {

namespace im = integrations::models;
using errors::error;
using errors::Result;

// The options a client is made with are opaque, so calls are told apart by their order.
struct Calls {
  // Guards the lines and both counters.
  std::mutex mu;
  std::vector<std::string> lines;  // "<call> <detail>"
  // Numbers count WithOptions calls, refused ones included: with {2} the first and third calls get
  // a client and the second does not.
  std::set<int> offline;           // the clients (counted from 1) refused as offline
  // Fill it before calls start, as it is read without the lock. A failing number is used up by one
  // call, so a retry gets the next number and can succeed.
  std::set<int> failing;           // the subscriptions (counted from 1) that fail
  int clients = 0;
  int subscriptions = 0;
  void Add(const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }
  // Returns a copy, so the test can look through it while other calls still add lines.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class FakeIntegrator final : public integrations::Integrator {
 public:
  explicit FakeIntegrator(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  // Const still allows counting, since the counters live in the shared Calls. The count goes up
  // before the lookup, which makes the first client number 1. No line is written, even for a
  // refusal.
  Result<integrations::IntegratorPtr> WithOptions(const integrations::CallOptions&) const override {
    std::lock_guard lock(calls_->mu);
    if (calls_->offline.count(++calls_->clients)) return error(errors::Cause(errors::cause::DeviceOffline));
    return integrations::IntegratorPtr(std::make_shared<FakeIntegrator>(calls_));
  }

  error UnsubscribeFromCallbacks(const context::Context&, const integrations::Subscriptions& ids) override {
    std::string all;
    // Puts the IDs into the line, as in "unsubscribe user=u1;", so a test can check that the old
    // ones were given back.
    for (const auto& [name, id] : ids) all.append(name).append("=").append(id).append(";");
    calls_->Add("unsubscribe " + all);
    return nullptr;
  }
  Result<integrations::Subscriptions> SubscribeToCallbacks(const context::Context&) override {
    int n = 0;
    {
      // The inner scope frees the mutex before Add locks it again; std::mutex is not recursive, so
      // still holding it there could deadlock.
      std::lock_guard lock(calls_->mu);
      n = ++calls_->subscriptions;
    }
    // Written before the failure check, so failed attempts show up in the lines too.
    calls_->Add("subscribe " + std::to_string(n));
    if (calls_->failing.count(n)) return error(errors::Cause(errors::cause::DeviceNotRespond));
    // The IDs carry the call number: the third call gives u3 and c3, and a test can tell which
    // call a stored ID came from.
    return integrations::Subscriptions{{"user", "u" + std::to_string(n)}, {"config", "c" + std::to_string(n)}};
  }
  error RegisterHealthCallback(const context::Context&) override {
    calls_->Add("health");
    return nullptr;
  }
  error UserCreateSend(const context::Context&, const models::User& u) override {
    calls_->Add("create " + u.UserID);
    return nullptr;
  }
  error UserUpdateSend(const context::Context&, const models::User& u) override {
    calls_->Add("update " + u.UserID);
    return nullptr;
  }
  error UsersDeleteSend(const context::Context&, const models::Users& users) override {
    std::string ids;
    // A comma follows the last ID too, so users 7 and 8 give the line "delete 7,8,".
    for (const auto& u : users) ids += u.UserID + ",";
    calls_->Add("delete " + ids);
    return nullptr;
  }

  // From here on calls succeed without a line, and the reads return default-built values. A test
  // that needs to see one of them must first make it call Add.
  error CaptureTemplates(const context::Context&, const std::string&, const std::string&) override { return nullptr; }
  error CheckHealth(const context::Context&) override { return nullptr; }
  error CheckHealthSecure(const context::Context&) override { return nullptr; }
  error DeactivateDevice(const context::Context&) override { return nullptr; }
  Result<models::Users> GetAllUsers(const context::Context&) override { return models::Users{}; }
  Result<im::DateTimeConfig> GetDateTimeConfig(const context::Context&) override { return im::DateTimeConfig{}; }
  Result<im::QuarvelDeviceConfigResponse> GetDeviceConfig(const context::Context&) override {
    return im::QuarvelDeviceConfigResponse{};
  }
  Result<im::QuarvelDeviceSystemInfoResponse> GetDeviceSystemInfo(const context::Context&) override {
    return im::QuarvelDeviceSystemInfoResponse{};
  }
  Result<im::DeviceWiegandSetting> GetDeviceWiegandSetting(const context::Context&) override {
    return im::DeviceWiegandSetting{};
  }
  Result<im::QuarvelDisplayConfigResponse> GetDisplayConfig(const context::Context&) override {
    return im::QuarvelDisplayConfigResponse{};
  }
  Result<im::QuarvelUpdateFakeEyeConfigResponse> GetFakeEyeConfigOnDevice(const context::Context&) override {
    return im::QuarvelUpdateFakeEyeConfigResponse{};
  }
  Result<im::GlobalWiegandSetting> GetGlobalWiegandSetting(const context::Context&) override {
    return im::GlobalWiegandSetting{};
  }
  Result<im::QuarvelLanguageConfigResponse> GetLanguageConfig(const context::Context&) override {
    return im::QuarvelLanguageConfigResponse{};
  }
  Result<im::NetworkConfig> GetNetworkConfig(const context::Context&) override { return im::NetworkConfig{}; }
  Result<im::TransactionLogsResponse> GetTransactionLogs(const context::Context&, shared::record::Time) override {
    return im::TransactionLogsResponse{};
  }
  Result<im::QuarvelVolumeConfigResponse> GetVolumeConfig(const context::Context&) override {
    return im::QuarvelVolumeConfigResponse{};
  }
  error LocateDevice(const context::Context&) override { return nullptr; }
  error RebootDevice(const context::Context&) override { return nullptr; }
  error SetDeviceName(const context::Context&, const im::QuarvelSetDeviceNameRequest&) override { return nullptr; }
  error UpdateConfigOnDevice(const context::Context&, const im::QuarvelUpdateDeviceConfigRequest&) override {
    return nullptr;
  }
  error UpdateDateTimeConfig(const context::Context&, const im::DateTimeConfig&) override { return nullptr; }
  error UpdateDeviceWiegandSetting(const context::Context&, const im::DeviceWiegandSetting&) override {
    return nullptr;
  }
  error UpdateDeviceWiegandSettingChecked(const context::Context&, const im::DeviceWiegandSetting&) override {
    return nullptr;
  }
  error UpdateDisplayConfig(const context::Context&, const im::QuarvelUpdateDisplayConfigRequest&) override {
    return nullptr;
  }
  error UpdateFakeEyeConfigOnDevice(const context::Context&, const im::QuarvelUpdateFakeEyeConfigRequest&) override {
    return nullptr;
  }
  error UpdateFirmware(const context::Context&, transport::http::ReaderPtr, const std::string&, const std::string&,
                       std::shared_ptr<integrations::ProgressData>) override {
    return nullptr;
  }
  error UpdateGlobalWiegandSetting(const context::Context&, const im::GlobalWiegandSetting&) override {
    return nullptr;
  }
  error UpdateGlobalWiegandSettingChecked(const context::Context&, const im::GlobalWiegandSetting&) override {
    return nullptr;
  }
  error UpdateLanguageConfig(const context::Context&, const im::QuarvelUpdateLanguageConfigRequest&) override {
    return nullptr;
  }
  error UpdateNetworkConfig(const context::Context&, const im::NetworkConfig&) override { return nullptr; }
  error UpdateVolumeConfig(const context::Context&, const im::QuarvelUpdateVolumeConfigRequest&) override {
    return nullptr;
  }

 private:
  // Shared so that clients made by WithOptions record into one place and the test can still read
  // it after they are gone.
  std::shared_ptr<Calls> calls_;
};

}  // namespace kova::interface_watcher::testing
