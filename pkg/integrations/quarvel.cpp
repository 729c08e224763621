/*
 * Builds the terminal client and carries out the steps its operations share. NewIntegrator takes
 * the key material from the settings and makes an instance with no device; WithOptions derives a
 * copy for a given device, from which URL and Headers then draw. Send picks the HTTP verb, gives
 * failures their cause and logs successes. A reply that arrived well may still hold a refusal in
 * its body, which Outcome detects and ResultRefusal turns into an error.
 */
#include "pkg/integrations/quarvel.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/config/config.h"
#include "pkg/integrations/failure.h"

namespace kova::integrations {
namespace {

std::string PEM(const shared::record::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// The environment gives the timeout in whole seconds; 30 ends up as 30,000 ms in timeout_.
CallSettings CallSettingsFromEnv() {
  const auto& env = config::Env();
  CallSettings s;
  s.DeviceURLPrefix = env.DeviceURLPrefix;
  s.DeviceURLSuffix = env.DeviceURLSuffix;
  s.CallbackHost = env.CallbackHost;
  s.PortSecure = env.PortSecure;
  s.DeviceRequestTimeout = std::chrono::seconds(env.DeviceRequestTimeoutSec);
  return s;
}

errors::Result<IntegratorPtr> NewIntegrator(const context::Context& ctx, const SettingsReader& settings,
                                            logger::LoggerPtr logger, CallSettings call) {
  auto doc = settings(ctx);
  if (!doc) return errors::Wrap(doc.err());
  // A failed read and an absent document are kept apart: the first passes on its own error, the
  // second gives SettingsNotFound.
  if (!doc->has_value()) return errors::Cause(errors::cause::SettingsNotFound);
  const auto& pki = (*doc)->Inner.PKI;
  auto pair = http::X509KeyPair(PEM(pki.PublicKey), PEM(pki.PrivateKey));
  if (!pair) return errors::Wrap(pair.err());
  return IntegratorPtr(std::make_shared<quarvelIntegration>(std::vector<http::Certificate>{*pair},
                                                            PEM(pki.TrustedCACert), std::move(logger),
                                                            std::make_shared<const CallSettings>(std::move(call))));
}

quarvelIntegration::quarvelIntegration(std::vector<http::Certificate> certificates, std::string trustedPEMCert,
                                       logger::LoggerPtr logger, std::shared_ptr<const CallSettings> call)
    : certificates_(std::move(certificates)),
      trustedPEMCert_(std::move(trustedPEMCert)),
      httpClient_(http::NewClient(
          logger, {http::Timeout(call->DeviceRequestTimeout), http::CertTLS(trustedPEMCert_, certificates_)})),
      logger_(std::move(logger)),
      timeout_(call->DeviceRequestTimeout),
      call_(std::move(call)) {}

const kova::models::Device& quarvelIntegration::device() const {
  // Static, so the returned reference stays valid after the call.
  static const kova::models::Device none;
  return device_ ? *device_ : none;
}

errors::Result<IntegratorPtr> quarvelIntegration::WithOptions(const CallOptions& options) const {
  // Zero is refused too; leaving the timeout out keeps the current one.
  if (options.timeout && options.timeout->count() <= 0) return errors::Wrap(errors::New("timeout value is invalid"));
  auto copy = std::make_shared<quarvelIntegration>(*this);
  if (options.device) copy->device_ = std::make_shared<const kova::models::Device>(*options.device);
  if (options.timeout) copy->timeout_ = *options.timeout;
  if (options.stall) copy->stall_ = *options.stall;
  // Set without a condition, unlike the options above: a copy of a forced instance is not forced
  // unless asked again. The offline check below reads it, so it has to come first.
  copy->force_ = options.force;
  // Without a trusted terminal authority no terminal is trusted (never the system's authorities).
  copy->httpClient_ = http::NewClient(logger_, {http::Timeout(copy->timeout_), http::StallTimeout(copy->stall_),
                                                http::CertTLS(trustedPEMCert_, certificates_)});
  if (!copy->force_ && copy->device().Availability == kova::models::kAvailabilityOffline) {
    return errors::Cause(errors::cause::DeviceOffline);
  }
  return IntegratorPtr(std::move(copy));
}

std::string quarvelIntegration::URL(Base base, std::string_view path) const {
  if (base == Base::Fixed) return fmt::format("https://{}{}", device().IP, path);
  return fmt::format("{}{}{}{}", call_->DeviceURLPrefix, device().IP, call_->DeviceURLSuffix, path);
}

http::Headers quarvelIntegration::Headers() const {
  return {{"Content-Type", "application/json"}, {"x-api-key", device().APIKey}};
}

void quarvelIntegration::LogSuccess(std::string_view op, const http::Reply& reply, std::string_view prefix) const {
  logger_->Infof("{}[{}] STATUS: {}, BODY: {} bytes", prefix, op, reply.status, reply.body.size());
  // Arguments are evaluated before Debugf is entered, so this check saves redacting the body when
  // debug is off.
  if (logger_->Enabled(logger::Level::Debug)) {
    logger_->Debugf("{}[{}] BODY: {}", prefix, op, RedactedBody(reply.body));
  }
}

Answer quarvelIntegration::Send(const context::Context& ctx, std::string_view op, const std::string& method,
                                const std::string& url, std::optional<http::Body> body, const http::Headers& headers,
                                std::string_view logPrefix) {
  http::Reply reply;
  // GET and DELETE ignore body, and a method other than GET, DELETE or PUT is sent as POST.
  if (method == "GET") {
    reply = httpClient_->Get(ctx, url, headers);
  } else if (method == "DELETE") {
    reply = httpClient_->Delete(ctx, url, headers);
  } else {
    auto input = body ? std::move(*body) : http::Body::Null();
    reply = method == "PUT" ? httpClient_->Put(ctx, url, std::move(input), headers)
                            : httpClient_->Post(ctx, url, std::move(input), headers);
  }
  if (reply.err) {
    // A status accepted by RefusingStatus marks the failure as a refusal; other failures stay
    // unmarked, and both get the same cause. The error is finished before reply is moved out,
    // because it is built from reply.err.
    auto failure = RefusingStatus(reply.status) ? Refusal(reply.err) : reply.err;
    auto err = errors::WithCause(errors::Wrap(failure), errors::cause::DeviceNotRespond);
    return {std::move(reply), err};
  }
  LogSuccess(op, reply, logPrefix);
  return {std::move(reply), nullptr};
}

errors::error ResultRefusal(im::Result result) {
  auto answered = Refusal(errors::New("device answered result code " + im::String(result)));
  auto code = result == im::kResultCardIDExists ? errors::cause::CardIDExists : errors::cause::DeviceNotRespond;
  return errors::WithCause(errors::Wrap(answered), code);
}

errors::error Unreadable(const errors::error& err) { return errors::Wrap(Refusal(err)); }

errors::error Outcome(const Answer& answer) {
  if (answer.err) return answer.err;
  im::QuarvelCommonResponse r;
  // The parse is tested first, so Result is read only from a body that parsed. A zero result means
  // success.
  if (shared::record::FromJson(answer.reply.body, r) || r.Result == im::Result{}) return nullptr;
  return ResultRefusal(r.Result);
}

// Looks at no result code; the answer has to go through Outcome for that.
Answer quarvelIntegration::Call(const context::Context& ctx, std::string_view op, const std::string& method, Base base,
                                std::string_view path, std::optional<http::Body> body) {
  return Send(ctx, op, method, URL(base, path), std::move(body), Headers());
}

}  // namespace kova::integrations
