#include "pkg/service/service.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/handlers/ws/ws.h"
#include "pkg/api/server/routes/routes.h"
#include "pkg/component/components.h"
#include "pkg/image-engine/image.h"
#include "pkg/component/reset_password.h"
#include "pkg/component/startup.h"
#include "pkg/config/config.h"
#include "pkg/context/context.h"
#include "pkg/cron/cron.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator.h"
#include "pkg/models/vocabulary.h"
#include "pkg/pool/pool.h"
#include "pkg/security/crypto/crypto.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"
#include "pkg/service/flags.h"
#include "pkg/system-tray/browser.h"
#include "pkg/transport/websocket/websocket.h"
#include "pkg/validator/validator.h"

namespace kova::service {

std::string BrowserAddress(const std::string& host, const std::string& port) {
  return fmt::format("http://{}:{}", host, port);
}

std::string OpenAddress(const std::string& port) { return fmt::format("http://localhost:{}", port); }

namespace {

namespace mgo = dal::mgo;
namespace http = api::server::http;
namespace ws = api::handlers::ws;
using std::chrono::seconds;

// The router of the plain listener, bound before the router exists.
class lateHandler final : public http::Handler {
 public:
  void Set(http::HandlerPtr h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    http::HandlerPtr h;
    {
      std::lock_guard lock(mu_);
      h = h_;
    }
    if (!h) return http::Error(w, "Kova is starting", 503);
    h->ServeHTTP(w, r);
  }

 private:
  std::mutex mu_;
  http::HandlerPtr h_;
};

std::vector<pool::PoolOption> PoolOptions(const config::Pool& p) {
  return {pool::Size(static_cast<int>(p.Size)), pool::Queue(static_cast<int>(p.QueueSize)),
          pool::Workers(static_cast<int>(p.WorkersCount)), pool::TaskTimeout(seconds(p.TaskTimeoutSec)),
          pool::WorkerIdleTimeout(seconds(p.WorkerIdleTimeoutSec))};
}

// The settings every connection shares: time-outs, pool size and monitoring.
void AddConnectionOptions(std::vector<mgo::Option>& out, const config::DB& db) {
  out.push_back(mgo::WithServerSelectionTimeout(seconds(db.ServerSelectionTimeoutSec)));
  out.push_back(mgo::WithConnectTimeout(seconds(db.ConnectTimeoutSec)));
  out.push_back(mgo::WithSocketTimeout(seconds(db.SocketTimeoutSec)));
  out.push_back(mgo::SetMaxPoolSize(db.MaxPoolSize));
  out.push_back(mgo::WithPoolMonitoring());
  out.push_back(mgo::WithConnectionTimeout(seconds(db.ConnectionTimeoutSec)));
  out.push_back(mgo::WithPingTimeout(seconds(db.PingTimeoutSec)));
}

std::vector<mgo::Option> ProdOptions(const config::Configuration& env, const security::keyring::KeyringPtr& keyring,
                                     const security::encryption::EncrypterPtr& encrypter) {
  const config::DB& db = env.DB;
  std::vector<mgo::Option> out{mgo::DBName(db.Prod.Name), mgo::ConnectionString(db.ConnectionString),
                               mgo::WithCredential(db.Prod.Username, db.Prod.Password),
                               mgo::WithKeychain(keyring, encrypter, db.Prod.Name)};
  AddConnectionOptions(out, db);
  out.push_back(mgo::WithRetry(db.Prod.Username, db.Prod.Password));
  out.push_back(mgo::WithSessionTTL(env.SessionTTL));
  return out;
}

std::vector<mgo::Option> ReplicaOptions(const config::DB& db, const security::keyring::KeyringPtr& keyring,
                                        const security::encryption::EncrypterPtr& encrypter,
                                        const std::string& replicaPassword) {
  std::vector<mgo::Option> out{mgo::DBName(db.Replica.Name), mgo::ConnectionString(db.ConnectionString),
                               mgo::WithCredential(db.Replica.Username, db.Replica.Password),
                               mgo::WithPassword(keyring, encrypter, replicaPassword, db.Prod.Name)};
  AddConnectionOptions(out, db);
  return out;
}

validator::Vocabulary ServerVocabulary() {
  validator::Vocabulary v;
  v.time_zones = models::SupportedTimezones();
  v.lists["recogMode"] = {"Face",         "Iris",          "Fusion",           "FaceAndIris",
                          "FaceOrIris",   "Card",          "FaceOrCard",       "IrisOrCard",
                          "FusionOrCard", "FaceAndIrisOrCard", "FaceOrIrisOrCard", "FaceAndCard",
                          "IrisAndCard",  "FusionAndCard", "FaceAndIrisAndCard", "FaceOrIrisAndCard"};
  for (const auto& l : models::SupportedLanguages()) v.lists["languages"].push_back(l.ShortName);
  return v;
}

template <class T>
T OrFatal(errors::Result<T> r, const logger::LoggerPtr& logger, std::string_view what) {
  if (!r) logger->Fatalf("{}: {}", what, errors::Text(r.err()));
  return std::move(r).value();
}

std::string ToText(const models::rec::Bytes& b) { return std::string(b.begin(), b.end()); }

errors::Result<api::server::TlsPem> ServerPair(const context::Context& ctx, const mgo::PersistentPtr& storage) {
  auto s = component::SettingsFrom(storage)(ctx);
  if (!s) return errors::error(errors::Wrap(s.err()));
  if (!*s) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
  return api::server::TlsPem{ToText((*s)->Inner.PKI.PublicKey), ToText((*s)->Inner.PKI.PrivateKey), {}};
}

}  // namespace

struct Service::Started {
  context::Context ctx;
  mgo::PersistentPtr storage;
  std::shared_ptr<lateHandler> late;
  std::any decoder;
};

bool Service::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void Service::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void Service::Run(logger::LoggerPtr logger, system_tray::Chan<bool> killGUIChan,
                  system_tray::Chan<bool> resetPasswordChan) {
  auto flags = ParseFlags(args_);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", errors::Text(flags.err()).c_str(), Usage(program_).c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  const config::Configuration& env = config::Env();
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Started s{ctx, nullptr, std::make_shared<lateHandler>(), std::make_shared<const api::decoder::Decoder>()};

  // The plain port first: a copy that cannot take it stops before touching any database.
  std::shared_ptr<api::server::Server> plain =
      api::server::NewServerWithMiddleware(":" + env.Port, s.late, logger, s.decoder);
  {
    std::lock_guard lock(mu_);
    plain_ = plain;
  }
  if (auto err = plain->Listen()) {
    if (errors::Text(err).find("bind") != std::string::npos) {
      logger->Info("Cannot bind server to the port, assuming Kova is already running. Stopping this copy...");
      killGUIChan.Send(true);
    } else {
      logger->Infof("Web server stopped: {}\n", errors::Text(err));
    }
    cancel();
    return finish();
  }

  logger->Info("Initializing worker pool...");
  auto workers = OrFatal(pool::New(ctx, PoolOptions(env.Pool)), logger, "Initializing worker pool error");

  auto keyring = security::keyring::New(env.KeyringFile);
  auto encrypter = security::encryption::New(env.StoredSecretKey);
  logger->Info("Connecting to Prod DB...");
  s.storage = OrFatal(mgo::NewPersistent(ctx, logger, ProdOptions(env, keyring, encrypter)), logger,
                      "Prod Database connection error");

  auto auth = std::make_shared<component::PasswordHasher>(static_cast<int>(env.BcryptRounds));
  auto startUp = component::NewStartUpComponent(
      s.storage, auth, logger,
      {static_cast<int>(env.CronIntervalSec), env.AdminInitialPassword, env.TrustedCACertFile});
  auto settings = startUp->Init(ctx);
  if (!settings) return;

  logger->Info("Connecting to Replica DB...");
  if (auto err = s.storage->WithReplica(ctx, logger,
                                        ReplicaOptions(env.DB, keyring, encrypter, settings->ReplicaPassword))) {
    logger->Fatalf("Replica Database connection error: {}", errors::Text(err));
  }

  auto reader = component::SettingsFrom(s.storage);
  auto integrator = OrFatal(integrations::NewIntegrator(ctx, reader, logger), logger, "Creating integrator error");
  auto activator =
      OrFatal(integrations::NewDeviceActivator(ctx, reader, logger), logger, "Creating activator error");
  auto validate = OrFatal(validator::New(ServerVocabulary()), logger, "Creating validator error");

  logger->Info("Initializing websocket service...");
  auto hub = transport::websocket::NewService(ctx, logger);
  auto scheduler = cron::New(logger);

  component::Components components = component::NewComponents(
      {s.storage, auth, validate, integrator, activator, hub, scheduler, workers,
       security::crypto::New(env.TerminalKDFSecret), keyring, encrypter, logger,
       image_engine::New(image_engine::normalizer::New(), logger), ctx});

  if (auto err = startUp->PrepareDevicesState(ctx, components.TransactionLogs().get())) {
    logger->Fatalf("Startup preparing device state error: {}", errors::Text(err));
  }
  if (auto err = hub->RegisterHandlers({transport::websocket::ErrorNotify(
          ws::kErrorNotify, std::make_shared<ws::ErrorNotifyHandler>(components.Websocket(), logger))})) {
    logger->Fatalf("Register websocket handlers error: {}", errors::Text(err));
  }
  hub->Serve(ctx);

  auto health = components.Health();
  scheduler->AddTarget({cron::Target(health->HealthTargetName(),
                                     [health](const context::Context& c) { return health->CheckHealthAll(c); },
                                     seconds(settings->HealthCheckIntervalSec))});
  std::thread([health, ctx, logger] {
    if (auto err = health->CheckHealthAll(ctx)) {
      logger->Errorf("Initial health check ran with err: {}", errors::Text(err));
    }
  }).detach();

  component::Handlers handlers{components, logger};
  auto router = api::server::CreateRouter(api::server::routes::Main(handlers));
  auto secureRouter = api::server::CreateSecureRouter(api::server::routes::Secure(handlers));
  scheduler->Start();

  auto opener = [logger](const std::string& url) { return system_tray::OpenBrowser(logger, url); };
  auto reset = std::make_shared<component::ResetPasswordComponent>(
      s.storage->SystemSettings(), opener, component::ResetPasswordAddress(env.Port), logger);
  std::thread([resetPasswordChan, reset, ctx = s.ctx, logger] {
    for (;;) {
      resetPasswordChan.Recv();
      // The databases are disconnected once the service context has ended.
      auto err = ctx.Done() ? ctx.Error() : reset->ProvideResetPassword(ctx);
      if (err) logger->Errorf("Providing password reset ran with err: {}", errors::Text(err));
    }
  }).detach();

  if (env.OpenBrowserOnStart && !flags->suppressBrowser) {
    if (auto err = opener(BrowserAddress(env.Host, env.Port))) logger->Error(err);
  }

  logger->Info("Initializing web server...");
  auto pair = ServerPair(ctx, s.storage);
  errors::Result<std::unique_ptr<api::server::Server>> secure =
      pair ? api::server::NewSecureServerWithMiddleware(":" + env.PortSecure, *pair, secureRouter, logger, s.decoder)
           : errors::Result<std::unique_ptr<api::server::Server>>(pair.err());
  if (!secure) {
    logger->Errorf("updates from external devices will not work, could not create secure server: {}",
                   errors::Text(secure.err()));
  }
  logger->Info("Listening for requests...");
  if (secure) {
    std::shared_ptr<api::server::Server> listener = std::move(*secure);
    {
      std::lock_guard lock(mu_);
      secure_ = listener;
    }
    std::thread([listener, logger] {
      auto err = listener->ListenAndServe();
      logger->Infof("Secure web server stopped: {}\n", errors::Text(err));
    }).detach();
  }
  s.late->Set(router);
  serve(logger);
  cancel();
  if (auto err = s.storage->Shutdown(context::Background())) {
    logger->Fatalf("Database shutdown error: {}", errors::Text(err));
  }
  logger->Info("Databases disconnected");
  finish();
}

void Service::serve(const logger::LoggerPtr& logger) {
  std::shared_ptr<api::server::Server> plain;
  {
    std::lock_guard lock(mu_);
    plain = plain_;
  }
  errors::error err = stopping() ? nullptr : plain->Serve();
  if (stopping()) {
    logger->Info("Web server stopped: shutting down");
    return;
  }
  logger->Infof("Web server stopped: {}\n", errors::Text(err));
}

void Service::Shutdown(std::chrono::milliseconds timeout) {
  std::shared_ptr<api::server::Server> plain;
  std::shared_ptr<api::server::Server> secure;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    plain = plain_;
    secure = secure_;
  }
  if (secure) secure->Shutdown();
  if (plain) plain->Shutdown();
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return finished_; });
}

}  // namespace kova::service
