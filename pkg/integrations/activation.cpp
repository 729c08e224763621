/*
 * Carries out the HTTP exchanges that pair a terminal with the server. The calls put their values
 * into JSON or a multipart form and go through Post, which does the logging and marks transport
 * failures. Replies come back as text and are parsed into a record by the call that needs them.
 * The object keeps no pairing state between calls, so the caller carries the challenge, proofs and
 * keys from one step to the next.
 */
#include "pkg/integrations/activation.h"

#include <fmt/format.h>

#include "pkg/integrations/quarvel.h"
#include "pkg/transport/http/multipart.h"

namespace kova::integrations {
namespace {

namespace rec = shared::record;

// The IP must be a bare host here, because the port is appended from its own field.
std::string Address(const kova::models::Device& device, std::string_view path) {
  return fmt::format("https://{}:{}{}", device.IP, device.Port, path);
}

// The final activation body: the file part first, then the fields.
http::ReaderPtr multipartWriter(const std::map<std::string, std::string>& fields, http::ReaderPtr file,
                                std::string_view fileField, std::string_view fileName, http::Form& form) {
  // The form belongs to the caller, who still needs it after this returns to get the content type
  // with the matching boundary. The map yields the fields in name order, so "data1" precedes
  // "data2".
  form.AddFile(fileField, fileName, std::move(file));
  for (const auto& [name, value] : fields) form.AddField(name, value);
  return form.Finish();
}

class activation final : public Activator {
 public:
  activation(logger::LoggerPtr logger, http::ClientPtr httpClient)
      : logger_(std::move(logger)), httpClient_(std::move(httpClient)) {}

  // Binary keys travel as Base64 text fields, while the sealed certificate goes as a PEM file
  // part. The reply is JSON even though the request is multipart, and only its port is returned.
  errors::Result<std::string> ActivateDevice(const context::Context& ctx, const std::string& url,
                                             const rec::Bytes& sealedCACert, const rec::Bytes& siteKey,
                                             const rec::Bytes& sealedAPIKey) override {
    std::map<std::string, std::string> fields{{"data1", rec::EncodeBase64(siteKey.data(), siteKey.size())},
                                              {"data2", rec::EncodeBase64(sealedAPIKey.data(), sealedAPIKey.size())}};
    http::Form form;
    auto file = http::StringReader(PEM(sealedCACert));
    // The whole body is read into memory before sending, so a failure to build it is reported
    // before the terminal is contacted.
    auto body = http::ReadAll(*multipartWriter(fields, file, "file", "kova-cacert.pem", form));
    if (!body) return errors::Wrap(body.err());
    http::Headers headers{{"Accept", "multipart/form-data; charset=utf-8"}, {"Content-Type", form.ContentType()}};
    auto reply = Post(ctx, "ActivateDevice", url, http::Body::Bytes(std::move(*body)), headers);
    if (!reply) return reply.err();
    models::DeviceActivationActivateResponse r;
    if (auto err = rec::FromJson(*reply, r)) return errors::Wrap(err);
    return r.Port;
  }

  // The pair keeps the reply's order, Data1 then Data2. The caller checks the first and needs the
  // second to work out the phase-two HMAC.
  errors::Result<std::pair<std::string, std::string>> ActivateDevicePhaseOne(const context::Context& ctx,
                                                                             const kova::models::Device& device,
                                                                             const std::string& challenge) override {
    auto reply = PostJSON(ctx, "ActivateDevicePhaseOne", Address(device, "/activate-phase-one"),
                          models::DeviceActivationActivationPhaseOneRequest{challenge});
    if (!reply) return reply.err();
    models::DeviceActivationActivationPhaseOneResponse r;
    if (auto err = rec::FromJson(*reply, r)) return errors::Wrap(err);
    return std::pair{r.Data1, r.Data2};
  }

  errors::error ActivateDevicePhaseTwo(const context::Context& ctx, const std::string& url,
                                       const rec::Bytes& hmac) override {
    // The phase-one request record is reused to carry the Base64 HMAC. The reply body is dropped,
    // so only the error of the exchange reaches the caller.
    return PostJSON(ctx, "ActivateDevicePhaseTwo", url,
                    models::DeviceActivationActivationPhaseOneRequest{rec::EncodeBase64(hmac.data(), hmac.size())})
        .err();
  }

  // Only decodes the terminal's answer. Comparing it with the expected value is left to the
  // caller, so a successful result does not yet mean that the terminal is authentic.
  errors::Result<rec::Bytes> AuthenticateDevice(const context::Context& ctx, const kova::models::Device& device,
                                                const std::string& challenge) override {
    auto reply = PostJSON(ctx, "AuthenticateDevice", Address(device, "/auth-device"),
                          models::DeviceActivationAuthenticationRequest{challenge});
    if (!reply) return reply.err();
    models::DeviceActivationAuthenticationResponse r;
    if (auto err = rec::FromJson(*reply, r)) return errors::Wrap(err);
    auto decoded = rec::DecodeBase64(r.Data);
    if (!decoded) return errors::Wrap(decoded.err());
    return *decoded;
  }

 private:
  errors::Result<std::string> Post(const context::Context& ctx, std::string_view op, const std::string& url,
                                   http::Body body, const http::Headers& headers) {
    auto reply = httpClient_->Post(ctx, url, std::move(body), headers);
    // The DeviceNotRespond cause lets callers tell a failed exchange from a reply that arrived but
    // could not be parsed.
    if (reply.err) return errors::WithCause(errors::Wrap(reply.err), errors::cause::DeviceNotRespond);
    logger_->Infof("[{}] STATUS: {}, BODY: {} bytes", op, reply.status, reply.body.size());
    // The level is tested first so that the redacted copy is built only when it will be logged. At
    // info level just the size of the body appears.
    if (logger_->Enabled(logger::Level::Debug)) logger_->Debugf("[{}] BODY: {}", op, RedactedBody(reply.body));
    return std::move(reply.body);
  }

  template <class T>
  errors::Result<std::string> PostJSON(const context::Context& ctx, std::string_view op, const std::string& url,
                                       const T& record) {
    // A record that cannot be serialised fails here, before any request is made.
    auto text = rec::ToJson(record);
    if (!text) return errors::Wrap(text.err());
    return Post(ctx, op, url, http::Body::JSON(*text), http::ContentTypeJSON());
  }

  logger::LoggerPtr logger_;
  http::ClientPtr httpClient_;
};

}  // namespace

errors::Result<ActivatorPtr> NewDeviceActivator(const context::Context& ctx, const SettingsReader& settings,
                                                logger::LoggerPtr logger, const CallSettings& call) {
  // The trust material is read once and built into the client. An activator made earlier does not
  // pick up changed settings; a new one has to be created.
  auto trust = ReadTerminalTrust(ctx, settings);
  if (!trust) return trust.err();
  // The client takes a copy of the logger, so it has to be made before the logger is moved into
  // the activator below.
  auto client = http::NewClient(logger, {http::Timeout(call.DeviceRequestTimeout),
                                         http::CertTLS(trust->authority, std::vector<http::Certificate>{trust->own})});
  return ActivatorPtr(std::make_shared<activation>(std::move(logger), std::move(client)));
}

}  // namespace kova::integrations
