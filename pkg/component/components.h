#pragma once
// The composition root: every service built once at start, held behind its interface.
#include <memory>
#include <string>

#include "pkg/component/auth.h"
#include "pkg/component/version.h"
#include "pkg/component/websocket.h"
#include "pkg/cron/cron.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/logger.h"
#include "pkg/pool/pool.h"
#include "pkg/security/crypto/crypto.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"
#include "pkg/transport/websocket/websocket.h"
#include "pkg/validator/validator.h"

namespace kova::component {

// What NewComponents is given: each service takes the facilities it uses (the worker pool goes to
// the services that run jobs).
struct Facilities {
  dal::mgo::PersistentPtr storage;
  AuthComponentPtr auth;
  validator::ValidatorPtr validate;
  integrations::IntegratorPtr integrator;
  integrations::ActivatorPtr activator;
  transport::websocket::ServicePtr websocket;
  cron::SchedulerPtr cron;
  pool::SchedulerPtr pool;
  security::crypto::CryptoPtr crypto;
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter;
  logger::LoggerPtr logger;
};

// Copies share the same services.
class Components {
 public:
  Components() = default;

  const SemVerComponentPtr& Version() const { return semver_; }
  const WebsocketComponentPtr& Websocket() const { return websocket_; }
  const integrations::IntegratorPtr& Integrator() const { return integrator_; }
  const integrations::ActivatorPtr& Activator() const { return activator_; }

 private:
  friend Components NewComponents(const Facilities& f);

  dal::mgo::PersistentPtr storage_;
  validator::ValidatorPtr validate_;
  SemVerComponentPtr semver_;
  WebsocketComponentPtr websocket_;
  integrations::IntegratorPtr integrator_;
  integrations::ActivatorPtr activator_;
  security::crypto::CryptoPtr crypto_;
  security::keyring::KeyringPtr keyring_;
  security::encryption::EncrypterPtr encrypter_;
};

// Builds every service in dependency order; cannot fail and does no input or output.
Components NewComponents(const Facilities& f);

// The components and the logger, from which the route tables build their handlers.
struct Handlers {
  Components components;
  logger::LoggerPtr logger;
};

// Reads the one settings document of the storage.
integrations::SettingsReader SettingsFrom(const dal::mgo::PersistentPtr& storage);

}  // namespace kova::component
