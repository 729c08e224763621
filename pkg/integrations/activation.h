#pragma once
// The four calls of pairing a terminal with the server. They carry no API key: a terminal that is
// not yet activated has none.
#include <memory>
#include <string>
#include <utility>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/models/device.h"
#include "pkg/shared/record/record.h"

namespace kova::integrations {

class Activator {
 public:
  virtual ~Activator() = default;
  // The final activation at `url`: the sealed CA certificate as the file "kova-cacert.pem", the
  // site key and the sealed API key; gives the terminal's secure API port.
  virtual errors::Result<std::string> ActivateDevice(const context::Context& ctx, const std::string& url,
                                                     const shared::record::Bytes& sealedCACert,
                                                     const shared::record::Bytes& siteKey,
                                                     const shared::record::Bytes& sealedAPIKey) = 0;
  // Phase one: gives "data1" (the terminal's proof of the challenge) and "data2" (its random value).
  virtual errors::Result<std::pair<std::string, std::string>> ActivateDevicePhaseOne(const context::Context& ctx,
                                                                                     const kova::models::Device& device,
                                                                                     const std::string& challenge) = 0;
  // Phase two at `url`: the server's HMAC of the terminal's random value.
  virtual errors::error ActivateDevicePhaseTwo(const context::Context& ctx, const std::string& url,
                                               const shared::record::Bytes& hmac) = 0;
  // Gives the decoded HMAC with which the terminal answers the challenge.
  virtual errors::Result<shared::record::Bytes> AuthenticateDevice(const context::Context& ctx,
                                                                   const kova::models::Device& device,
                                                                   const std::string& challenge) = 0;
};
using ActivatorPtr = std::shared_ptr<Activator>;

// The activation client, presenting the settings' server certificate and trusting only their CA.
errors::Result<ActivatorPtr> NewDeviceActivator(const context::Context& ctx, const SettingsReader& settings,
                                                logger::LoggerPtr logger,
                                                const CallSettings& call = CallSettingsFromEnv());

}  // namespace kova::integrations
