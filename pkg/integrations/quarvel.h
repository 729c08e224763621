/*
 * Ties the operations of the interface to one request path. Read suits a typed answer, Write a
 * typed body, and Call the rest; all three take address and headers from the selected device and
 * end in Send. A transport error and a result code inside the body are separate things, which
 * Outcome joins into one error. Choices for a single call are made through WithOptions, which
 * leaves its own instance unchanged and returns a copy with a new HTTP client.
 */
#pragma once
// Private to this package: the implementation of `Integrator` and the call shape its operations share.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/integrations/integrator.h"
#include "pkg/shared/record/record.h"
#include "pkg/transport/http/client.h"

namespace kova::integrations {

namespace http = transport::http;

// The outcome of one call: the transport's reply, or a failure given cause 5001.
struct Answer {
  // Handed over on failure as well, so the status can still be read next to err.
  http::Reply reply;
  // Null once the transport succeeded, even if the body carries a refusing result code.
  errors::error err;
};

// WithOptions copy-constructs this class, so copies share the logger, the call settings and, until
// it is replaced, the device. A new member must bear being copied that way.
class quarvelIntegration final : public Integrator {
 public:
  // The call settings must not be null, as the initializers read the timeout from them. The first
  // client is built without a stall limit, and no device is selected yet.
  quarvelIntegration(std::vector<http::Certificate> certificates, std::string trustedPEMCert, logger::LoggerPtr logger,
                     std::shared_ptr<const CallSettings> call);

  errors::error CaptureTemplates(const context::Context& ctx, const std::string& socketID,
                                 const std::string& userID) override;
  errors::error CheckHealth(const context::Context& ctx) override;
  errors::error CheckHealthSecure(const context::Context& ctx) override;
  errors::error DeactivateDevice(const context::Context& ctx) override;
  errors::Result<kova::models::Users> GetAllUsers(const context::Context& ctx) override;
  errors::Result<im::DateTimeConfig> GetDateTimeConfig(const context::Context& ctx) override;
  errors::Result<im::QuarvelDeviceConfigResponse> GetDeviceConfig(const context::Context& ctx) override;
  errors::Result<im::QuarvelDeviceSystemInfoResponse> GetDeviceSystemInfo(const context::Context& ctx) override;
  errors::Result<im::DeviceWiegandSetting> GetDeviceWiegandSetting(const context::Context& ctx) override;
  errors::Result<im::QuarvelDisplayConfigResponse> GetDisplayConfig(const context::Context& ctx) override;
  errors::Result<im::QuarvelUpdateFakeEyeConfigResponse> GetFakeEyeConfigOnDevice(const context::Context& ctx) override;
  errors::Result<im::GlobalWiegandSetting> GetGlobalWiegandSetting(const context::Context& ctx) override;
  errors::Result<im::QuarvelLanguageConfigResponse> GetLanguageConfig(const context::Context& ctx) override;
  errors::Result<im::NetworkConfig> GetNetworkConfig(const context::Context& ctx) override;
  errors::Result<im::TransactionLogsResponse> GetTransactionLogs(const context::Context& ctx,
                                                                 shared::record::Time start) override;
  errors::Result<im::QuarvelVolumeConfigResponse> GetVolumeConfig(const context::Context& ctx) override;
  errors::error LocateDevice(const context::Context& ctx) override;
  errors::error RebootDevice(const context::Context& ctx) override;
  errors::error RegisterHealthCallback(const context::Context& ctx) override;
  errors::error SetDeviceName(const context::Context& ctx, const im::QuarvelSetDeviceNameRequest& r) override;
  errors::Result<Subscriptions> SubscribeToCallbacks(const context::Context& ctx) override;
  errors::error UnsubscribeFromCallbacks(const context::Context& ctx, const Subscriptions& ids) override;
  errors::error UpdateConfigOnDevice(const context::Context& ctx,
                                     const im::QuarvelUpdateDeviceConfigRequest& r) override;
  errors::error UpdateDateTimeConfig(const context::Context& ctx, const im::DateTimeConfig& r) override;
  errors::error UpdateDeviceWiegandSetting(const context::Context& ctx, const im::DeviceWiegandSetting& r) override;
  errors::error UpdateDeviceWiegandSettingChecked(const context::Context& ctx,
                                                  const im::DeviceWiegandSetting& r) override;
  errors::error UpdateDisplayConfig(const context::Context& ctx,
                                    const im::QuarvelUpdateDisplayConfigRequest& r) override;
  errors::error UpdateFakeEyeConfigOnDevice(const context::Context& ctx,
                                            const im::QuarvelUpdateFakeEyeConfigRequest& r) override;
  errors::error UpdateFirmware(const context::Context& ctx, http::ReaderPtr file, const std::string& checksum,
                               const std::string& fileName, std::shared_ptr<ProgressData> progress) override;
  errors::error UpdateGlobalWiegandSetting(const context::Context& ctx, const im::GlobalWiegandSetting& r) override;
  errors::error UpdateGlobalWiegandSettingChecked(const context::Context& ctx,
                                                  const im::GlobalWiegandSetting& r) override;
  errors::error UpdateLanguageConfig(const context::Context& ctx,
                                     const im::QuarvelUpdateLanguageConfigRequest& r) override;
  errors::error UpdateNetworkConfig(const context::Context& ctx, const im::NetworkConfig& r) override;
  errors::error UpdateVolumeConfig(const context::Context& ctx, const im::QuarvelUpdateVolumeConfigRequest& r) override;
  errors::error UserCreateSend(const context::Context& ctx, const kova::models::User& user) override;
  errors::error UserUpdateSend(const context::Context& ctx, const kova::models::User& user) override;
  errors::error UsersDeleteSend(const context::Context& ctx, const kova::models::Users& users) override;
  // Fails on a timeout of zero or less and, unless force is set, on a device marked offline.
  // Device, timeout and stall limit are inherited from this instance when not given.
  errors::Result<IntegratorPtr> WithOptions(const CallOptions& options) const override;

 private:
  // Configurable takes what stands before and after the IP from CallSettings; Fixed ignores both
  // and uses https.
  enum class Base { Configurable, Fixed };

  // Gives a default Device when none is selected, so callers need no null check but then work with
  // default values.
  const kova::models::Device& device() const;
  // Escapes nothing, so a query value has to be encoded before it becomes part of the path.
  std::string URL(Base base, std::string_view path) const;
  http::Headers Headers() const;
  // Sends one request; a failure has cause 5001; a success is logged under `op`.
  Answer Send(const context::Context& ctx, std::string_view op, const std::string& method, const std::string& url,
              std::optional<http::Body> body, const http::Headers& headers, std::string_view logPrefix = "");
  // For a body that is ready made or absent. It hands back the whole answer, where Write returns
  // only the error.
  Answer Call(const context::Context& ctx, std::string_view op, const std::string& method, Base base,
              std::string_view path, std::optional<http::Body> body = std::nullopt);
  template <class T>
  errors::Result<T> Read(const context::Context& ctx, std::string_view op, Base base, std::string_view path,
                         std::string_view logPrefix = "");
  template <class T>
  errors::error Write(const context::Context& ctx, std::string_view op, const std::string& method, Base base,
                      std::string_view path, const T& record, std::string_view logPrefix = "");
  // A Wiegand call: failures to reach the terminal are only logged.
  Answer Tolerant(const context::Context& ctx, std::string_view op, const std::string& method, std::string_view path,
                  std::optional<http::Body> body);
  errors::error SendGlobalWiegand(const context::Context& ctx, const im::GlobalWiegandSetting& r, bool report);
  errors::error SendDeviceWiegand(const context::Context& ctx, const im::DeviceWiegandSetting& r, bool report);
  errors::error SendUser(const context::Context& ctx, std::string_view op, const std::string& method,
                         const kova::models::User& user);
  errors::Result<std::optional<kova::models::User>> getOneUser(const context::Context& ctx, const std::string& id);
  std::string CallbackURL(std::string_view path) const;
  std::string HealthURL() const;
  errors::Result<std::string> Subscribe(const context::Context& ctx, std::string_view op, std::string_view path,
                                        std::string_view callbackPath);
  errors::error Unsubscribe(const context::Context& ctx, std::string_view op, std::string_view path,
                            const std::string& id);
  void LogSuccess(std::string_view op, const http::Reply& reply, std::string_view prefix) const;

  // Null until WithOptions is given a device. It then holds a copy, so later changes to the
  // caller's object do not reach it.
  std::shared_ptr<const kova::models::Device> device_;
  // This and trustedPEMCert_ must stay declared before httpClient_: members are initialized in
  // declaration order, and the constructor builds the client from both. They are kept because
  // WithOptions builds a client again.
  std::vector<http::Certificate> certificates_;
  std::string trustedPEMCert_;
  // Receives its time limits when it is built, so a change to timeout_ or stall_ takes effect only
  // with a new client.
  http::ClientPtr httpClient_;
  // Must stay below httpClient_: the constructor first passes its logger argument to the client
  // and then moves it here. Declared earlier, it would leave the client a moved-from pointer.
  logger::LoggerPtr logger_;
  // Lets WithOptions return a copy for a device marked offline.
  bool force_ = false;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds stall_{0};  // none
  // Stays last for a similar reason: httpClient_ and timeout_ read the constructor's argument
  // before it is moved here.
  std::shared_ptr<const CallSettings> call_;
};

// A terminal's result code other than success, as a definite refusal (5018 for a card held by
// another user, else 5001).
errors::error ResultRefusal(im::Result result);

// The failure of a call, or the refusal its 200 answer carries as a result code; an answer that
// is no JSON object with a "result" carries none.
errors::error Outcome(const Answer& answer);

// The answer of a 200 that cannot be read, a definite refusal.
errors::error Unreadable(const errors::error& err);

// A body that does not fit T gives the error from Unreadable, which adds no cause code, unlike a
// failed call. A result code in a readable body is not checked here. The definition is in the
// header so that a source file can instantiate it with its own T.
template <class T>
inline errors::Result<T> quarvelIntegration::Read(const context::Context& ctx, std::string_view op, Base base,
                                                  std::string_view path, std::string_view logPrefix) {
  auto answer = Send(ctx, op, "GET", URL(base, path), std::nullopt, Headers(), logPrefix);
  if (answer.err) return answer.err;
  // Value-initialized, so that keys the answer lacks do not leave plain numbers or flags
  // indeterminate.
  T out{};
  if (auto err = shared::record::FromJson(answer.reply.body, out)) return Unreadable(err);
  return out;
}

// Success means that the request went through: the reply is dropped after logging, and a result
// code in it is not reported. An operation that has to notice one needs Call and Outcome.
template <class T>
inline errors::error quarvelIntegration::Write(const context::Context& ctx, std::string_view op,
                                               const std::string& method, Base base, std::string_view path,
                                               const T& record, std::string_view logPrefix) {
  // Serialized before sending, so when a record cannot be written the caller gets that error and
  // no request goes out.
  auto text = shared::record::ToJson(record);
  if (!text) return errors::Wrap(text.err());
  return Send(ctx, op, method, URL(base, path), http::Body::JSON(*text), Headers(), logPrefix).err;
}

// The body as logged at debug level: JSON with its secrets masked by the one rule of
// pkg/redact/rule.h; anything else only by its length.
std::string RedactedBody(std::string_view body);

// A query value percent-encoded as in a form.
std::string QueryEscape(std::string_view value);

}  // namespace kova::integrations
