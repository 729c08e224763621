/*
 * Takes the server from a bound port to disconnected databases, with Service::Run driving the
 * sequence. A State object is filled step by step, each step reading what earlier ones stored, so
 * the order of the steps is part of the contract. The plain listener is bound first with a
 * placeholder handler, and the real router is put into it once the start-up steps are through.
 * Work that outlives its step runs on detached tasks holding their own copies of what they use.
 * The shared context ties these together: cancelling it tells them that the service is ending.
 */
#include "pkg/service/service.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/api/handlers/ws/capture.h"
#include "pkg/api/handlers/ws/ws.h"
#include "pkg/api/server/chain.h"
#include "pkg/api/server/routes/routes.h"
#include "pkg/api/server/server.h"
#include "pkg/background/background.h"
#include "pkg/component/components.h"
#include "pkg/component/reset_password.h"
#include "pkg/component/startup.h"
#include "pkg/config/config.h"
#include "pkg/context/context.h"
#include "pkg/cron/cron.h"
#include "pkg/dal/mgo/storage.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/image-engine/image.h"
#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator.h"
#include "pkg/interface-watcher/watcher.h"
#include "pkg/models/vocabulary.h"
#include "pkg/pool/pool.h"
#include "pkg/security/crypto/crypto.h"
#include "pkg/security/encryption/encryption.h"
#include "pkg/security/keyring/keyring.h"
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
  // Takes effect for the next request; one that has already copied the former value finishes with
  // it.
  void Set(http::HandlerPtr h) {
    std::lock_guard lock(mu_);
    h_ = std::move(h);
  }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The pointer is copied under the lock and used outside it. Serving while holding mu_ would
    // let one slow request block the others, and Set as well.
    http::HandlerPtr h;
    {
      std::lock_guard lock(mu_);
      h = h_;
    }
    if (!h) return http::Error(w, "Kova is starting", 503);
    h->ServeHTTP(w, r);
  }
  // Before Set there is no route to ask, so the default needs are given. The mutex is mutable
  // because this const method has to lock it too.
  http::RouteNeeds Needs(const http::Request& r) const override {
    std::lock_guard lock(mu_);
    return h_ ? h_->Needs(r) : http::RouteNeeds{};
  }

 private:
  mutable std::mutex mu_;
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

// Everything the main connection needs comes from the configuration plus the keyring and
// encrypter, which therefore must exist before this is called. The Prod login is passed twice,
// once as the credential and once for the retry option.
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

// Same server address as Prod, but with its own database name and login. The replica password is a
// parameter because it comes from the stored settings, which can be read only after Prod is
// connected. The last argument of WithPassword is the Prod name, not the replica's.
std::vector<mgo::Option> ReplicaOptions(const config::DB& db, const security::keyring::KeyringPtr& keyring,
                                        const security::encryption::EncrypterPtr& encrypter,
                                        const std::string& replicaPassword) {
  std::vector<mgo::Option> out{mgo::DBName(db.Replica.Name), mgo::ConnectionString(db.ConnectionString),
                               mgo::WithCredential(db.Replica.Username, db.Replica.Password),
                               mgo::WithPassword(keyring, encrypter, replicaPassword, db.Prod.Name)};
  AddConnectionOptions(out, db);
  return out;
}

// Time zones and languages are taken from the models, so they follow changes there. The recogMode
// spellings are written out here by hand, so a new mode has to be added to this list before the
// validator can know it.
validator::Vocabulary ServerVocabulary() {
  validator::Vocabulary v;
  v.time_zones = models::SupportedTimezones();
  v.lists["recogMode"] = {"Face",
                          "Iris",
                          "Fusion",
                          "FaceAndIris",
                          "FaceOrIris",
                          "Card",
                          "FaceOrCard",
                          "IrisOrCard",
                          "FusionOrCard",
                          "FaceAndIrisOrCard",
                          "FaceOrIrisOrCard",
                          "FaceAndCard",
                          "IrisAndCard",
                          "FusionAndCard",
                          "FaceAndIrisAndCard",
                          "FaceOrIrisAndCard"};
  // Indexing creates the "languages" list on the first pass; it holds the short names, not the
  // whole language records.
  for (const auto& l : models::SupportedLanguages()) v.lists["languages"].push_back(l.ShortName);
  return v;
}

std::string ToText(const models::rec::Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads the settings from storage at the time of the call rather than using the copy in State. A
// failed read and absent settings are separate errors; both end up in SecureListener, which logs
// them and goes on without HTTPS.
errors::Result<api::server::TlsPem> ServerPair(const context::Context& ctx, const mgo::PersistentPtr& storage) {
  auto s = component::SettingsFrom(storage)(ctx);
  if (!s) return errors::error(errors::Wrap(s.err()));
  if (!*s) return errors::error(errors::Cause(errors::cause::SettingsNotFound));
  return api::server::TlsPem{ToText((*s)->Inner.PKI.PublicKey), ToText((*s)->Inner.PKI.PrivateKey), {}};
}

// What the start-up steps build, in the order they build it.
struct State {
  State(const config::Configuration& env, logger::LoggerPtr logger, const Flags& flags)
      : env(env), logger(std::move(logger)), flags(flags) {
    // One call yields both the context and the function that ends it, so the two are assigned in
    // the body instead of the initialiser list.
    auto [c, stop] = context::WithCancel(context::Background());
    ctx = c;
    cancel = stop;
  }

  const config::Configuration& env;
  logger::LoggerPtr logger;
  Flags flags;
  context::Context ctx;
  context::CancelFunc cancel;
  // Shared with the plain server from ListenPlain on; Run later sets the router through this same
  // pointer, which is how the running listener gets its routes without being rebuilt.
  std::shared_ptr<lateHandler> late = std::make_shared<lateHandler>();
  std::shared_ptr<api::server::Server> plain;

  pool::SchedulerPtr workers;
  security::keyring::KeyringPtr keyring;
  security::encryption::EncrypterPtr encrypter;
  mgo::PersistentPtr storage;
  component::AuthComponentPtr auth;
  component::StartUpComponentPtr startUp;
  models::SystemSetting settings;
  integrations::IntegratorPtr integrator;
  integrations::ActivatorPtr activator;
  validator::ValidatorPtr validate;
  transport::websocket::ServicePtr hub;
  cron::SchedulerPtr scheduler;
  component::Components components;
  std::shared_ptr<interface_watcher::InterfaceWatcher> watcher;
  http::HandlerPtr router;
  http::HandlerPtr secureRouter;
};

// The plain port first: a copy that cannot take it stops before touching any database. Until the
// router is set, requests are answered at once with 503.
errors::error ListenPlain(State& s) {
  api::server::Options options;
  // A configured zero or negative value becomes 1 second, so the time-out is never zero or below:
  // 0 gives 1, 30 stays 30.
  options.stream_stall_timeout = std::chrono::seconds(std::max<std::int64_t>(s.env.UploadStallTimeoutSec, 1));
  // The middleware wraps the placeholder and not the router, so it is in force for the early 503
  // answers as well.
  s.plain = api::server::NewServer(":" + s.env.Port,
                                   api::server::WithMiddleware(s.late, s.logger, {.typed_json = true}), options);
  return s.plain->Listen();
}

// The pool is created on the service context, the one s.cancel() ends. BuildComponents later hands
// it to the components.
errors::error BuildPool(State& s) {
  s.logger->Info("Initializing worker pool...");
  auto workers = pool::New(s.ctx, PoolOptions(s.env.Pool));
  if (!workers) return errors::Annotate("Initializing worker pool error", workers.err());
  s.workers = *workers;
  return nullptr;
}

// The keyring and encrypter come first because ProdOptions passes them on to the connection. They
// stay in State since ConnectReplica and BuildComponents use the same two objects.
errors::error ConnectProd(State& s) {
  s.keyring = security::keyring::New(s.env.KeyringFile);
  s.encrypter = security::encryption::New(s.env.StoredSecretKey);
  s.logger->Info("Connecting to Prod DB...");
  auto storage = mgo::NewPersistent(s.ctx, s.logger, ProdOptions(s.env, s.keyring, s.encrypter));
  if (!storage) return errors::Annotate("Prod Database connection error", storage.err());
  s.storage = *storage;
  return nullptr;
}

errors::error RunStartUp(State& s) {
  s.auth = std::make_shared<component::PasswordHasher>(static_cast<int>(s.env.BcryptRounds));
  s.startUp = component::NewStartUpComponent(
      s.storage, s.auth, s.logger,
      {static_cast<int>(s.env.CronIntervalSec), s.env.AdminInitialPassword, s.env.TrustedCACertFile});
  // Init gives the settings that later steps rely on: ConnectReplica takes ReplicaPassword from
  // them and StartHeartbeat takes HealthCheckIntervalSec. This copy is not refreshed here, so the
  // heartbeat interval registered at start is the one read now.
  auto settings = s.startUp->Init(s.ctx);
  if (!settings) return settings.err();
  s.settings = std::move(*settings);
  return nullptr;
}

// Attaches the replica to the storage object made by ConnectProd instead of creating a second one,
// so s.storage must already be set.
errors::error ConnectReplica(State& s) {
  s.logger->Info("Connecting to Replica DB...");
  auto options = ReplicaOptions(s.env.DB, s.keyring, s.encrypter, s.settings.ReplicaPassword);
  if (auto err = s.storage->WithReplica(s.ctx, s.logger, options)) {
    return errors::Annotate("Replica Database connection error", err);
  }
  return nullptr;
}

errors::error BuildClients(State& s) {
  // The integrator and the activator receive a reader over the storage, not the settings copied by
  // RunStartUp.
  auto reader = component::SettingsFrom(s.storage);
  auto integrator = integrations::NewIntegrator(s.ctx, reader, s.logger);
  if (!integrator) return errors::Annotate("Creating integrator error", integrator.err());
  s.integrator = *integrator;
  auto activator = integrations::NewDeviceActivator(s.ctx, reader, s.logger);
  if (!activator) return errors::Annotate("Creating activator error", activator.err());
  s.activator = *activator;
  auto validate = validator::New(ServerVocabulary());
  if (!validate) return errors::Annotate("Creating validator error", validate.err());
  s.validate = *validate;
  s.logger->Info("Initializing websocket service...");
  transport::websocket::Limits limits;
  // The clamp is done on the signed value, before the cast. Cast directly, -1 would turn into the
  // largest std::size_t and amount to no limit; this way zero and negative values give 1.
  limits.max_sockets = static_cast<std::size_t>(std::max<std::int64_t>(s.env.WebsocketMaxSockets, 1));
  limits.max_per_session = static_cast<std::size_t>(std::max<std::int64_t>(s.env.WebsocketMaxPerSession, 1));
  limits.handler_threads = static_cast<std::size_t>(std::max<std::int64_t>(s.env.WebsocketHandlerThreads, 1));
  s.hub = transport::websocket::NewService(s.ctx, s.logger, limits);
  // Only created here. StartHeartbeat adds its targets and StartBackground starts it, after all
  // the other steps have succeeded.
  s.scheduler = cron::New(s.logger);
  return nullptr;
}

// The arguments are positional, so their order must match the struct that NewComponents takes.
// Every pointer from State has to be filled by now: moving this step ahead of BuildClients would
// pass null for the validator, the hub and the scheduler.
errors::error BuildComponents(State& s) {
  s.components =
      component::NewComponents({s.storage, s.auth, s.validate, s.integrator, s.activator, s.hub, s.scheduler, s.workers,
                                security::crypto::New(s.env.TerminalKDFSecret), s.keyring, s.encrypter, s.logger,
                                image_engine::New(image_engine::normalizer::New(), s.logger), s.ctx});
  return nullptr;
}

// Needs the transaction log component, hence its place after BuildComponents, and runs before
// StartHub so that device state is prepared before websocket events are served.
errors::error PrepareDevices(State& s) {
  if (auto err = s.startUp->PrepareDevicesState(s.ctx, s.components.TransactionLogs().get())) {
    return errors::Annotate("Startup preparing device state error", err);
  }
  return nullptr;
}

errors::error StartHub(State& s) {
  auto devices = s.components.Devices();
  // The callback captures devices by value, so the handler keeps its own copy and does not depend
  // on this function's locals.
  auto capture = std::make_shared<ws::OnCaptureBiometricsHandler>(
      [devices](const context::Context& ctx, const std::string& socketID, const models::OnCaptureBiometrics& r) {
        return devices->OnCaptureBiometrics(ctx, socketID, r);
      },
      s.components.Validator(), s.logger);
  // Handlers are registered before Serve, so that no event can arrive while there is nothing to
  // receive it.
  if (auto err = ws::RegisterEventHandlers(*s.hub, s.components.Websocket(), capture, s.logger)) {
    return errors::Annotate("Register websocket handlers error", err);
  }
  if (auto err = s.hub->Serve(s.ctx)) return errors::Annotate("Starting websocket service error", err);
  return nullptr;
}

// The interface watcher runs once now; a failure is only logged.
errors::error StartInterfaceWatcher(State& s) {
  s.logger->Info("Initializing mDNS server...");
  // The watcher stays in State even when Initialize fails, because StartHeartbeat schedules its
  // CronTarget regardless.
  s.watcher = interface_watcher::NewInterfaceWatcher(s.storage, s.integrator, s.logger);
  if (auto err = s.watcher->Initialize()) {
    s.logger->Errorf("Initializing interface watcher error: {}", errors::Text(err));
  }
  return nullptr;
}

// The scheduler's two targets, the heartbeat and the interface watcher, and one heartbeat now on a
// task of its own.
errors::error StartHeartbeat(State& s) {
  auto health = s.components.Health();
  auto watcher = s.watcher;
  // The two intervals have different sources: the heartbeat uses the stored system settings, the
  // watcher the configuration. Both callbacks hold copies of their pointers, since the scheduler
  // runs them after this function has returned.
  s.scheduler->AddTarget(
      {cron::Target(
           health->HealthTargetName(), [health](const context::Context& c) { return health->CheckHealthAll(c); },
           seconds(s.settings.HealthCheckIntervalSec)),
       cron::Target(
           interface_watcher::InterfaceWatcher::CronTargetName(),
           [watcher](const context::Context& c) { return watcher->CronTarget(c); },
           seconds(s.env.CronWatcherIntervalSec))});
  // Checking every device here would hold up the remaining steps, so it runs detached. An error
  // from the check itself is only logged, whereas failing to create the task is returned and ends
  // the start.
  return background::Detach("the initial health check", [health, ctx = s.ctx, logger = s.logger] {
    if (auto err = health->CheckHealthAll(ctx)) {
      logger->Errorf("Initial health check ran with err: {}", errors::Text(err));
    }
  });
}

// Building the routers does not expose them. The plain one goes live when Run passes it to the
// late handler, the secure one when SecureListener wraps it.
errors::error BuildRouters(State& s) {
  component::Handlers handlers{s.components, s.logger};
  s.router = api::server::CreateRouter(api::server::routes::Main(handlers));
  s.secureRouter = api::server::CreateSecureRouter(api::server::routes::Secure(handlers));
  return nullptr;
}

// The scheduler, the reset-password loop and the browser tab.
errors::error StartBackground(State& s, const system_tray::Chan<bool>& resetPasswordChan) {
  if (auto err = s.scheduler->Start()) return errors::Annotate("Starting scheduler error", err);
  auto logger = s.logger;
  // One opener serves both the password reset and the start-up tab; it captures the logger by
  // value because the reset component outlives this call.
  auto opener = [logger](const std::string& url) { return system_tray::OpenBrowser(logger, url); };
  auto reset = std::make_shared<component::ResetPasswordComponent>(s.storage->SystemSettings(), opener,
                                                                   component::ResetPasswordAddress(s.env.Port), logger);
  auto loop = background::Detach("the password reset loop", [resetPasswordChan, reset, ctx = s.ctx, logger] {
    // Each value received leads to one reset attempt, and the task waits in Recv between them. A
    // failed attempt is logged and the loop carries on, so a later request gets its own try.
    for (;;) {
      resetPasswordChan.Recv();
      // The databases are disconnected once the service context has ended.
      auto err = ctx.Done() ? ctx.Error() : reset->ProvideResetPassword(ctx);
      if (err) logger->Errorf("Providing password reset ran with err: {}", errors::Text(err));
    }
  });
  // A non-null value means that the task could not be created; the loop's own errors never arrive
  // here.
  if (loop) return loop;
  // Both must agree: with OpenBrowserOnStart true, "-suppressBrowser" still prevents the tab,
  // while "-suppressBrowser=false" cannot force one when the configuration says no. A browser that
  // fails to open is only logged.
  if (s.env.OpenBrowserOnStart && !s.flags.suppressBrowser) {
    if (auto err = opener(BrowserAddress(s.env.Host, s.env.Port))) logger->Error(err);
  }
  return nullptr;
}

// The HTTPS listener bound to its port, or null (logged) when it cannot be built or bound.
std::shared_ptr<api::server::Server> SecureListener(State& s) {
  auto pair = ServerPair(s.ctx, s.storage);
  // Both arms of the conditional need one type, so the certificate error is wrapped in the same
  // Result. Either cause then goes through the single check below.
  errors::Result<std::unique_ptr<api::server::Server>> secure =
      pair ? api::server::NewSecureServer(":" + s.env.PortSecure, *pair,
                                          api::server::WithMiddleware(s.secureRouter, s.logger))
           : errors::Result<std::unique_ptr<api::server::Server>>(pair.err());
  if (!secure) {
    s.logger->Errorf("updates from external devices will not work, could not create secure server: {}",
                     errors::Text(secure.err()));
    return nullptr;
  }
  // Shared ownership lets the detached task in StartSecure keep the listener after both functions
  // have returned.
  std::shared_ptr<api::server::Server> listener = std::move(*secure);
  if (auto err = listener->Listen()) {
    s.logger->Errorf("updates from external devices will not work, secure web server stopped: {}", errors::Text(err));
    return nullptr;
  }
  return listener;
}

// The HTTPS listener on a task of its own; without a usable certificate or port the server runs
// without it. Its threads are started here, so that a failure to start them ends the start.
errors::error StartSecure(State& s) {
  s.logger->Info("Initializing web server...");
  auto listener = SecureListener(s);
  if (listener) {
    if (auto err = listener->Start()) return errors::Annotate("Starting secure web server error", err);
  }
  // Logged with or without HTTPS, because it announces that the plain routes are answering.
  s.logger->Info("Listening for requests...");
  if (!listener) return nullptr;
  return background::Detach("the secure web server", [listener, logger = s.logger] {
    if (auto err = listener->ListenAndServe()) {
      logger->Errorf("updates from external devices will not work, secure web server stopped: {}", errors::Text(err));
    } else {
      logger->Info("Secure web server stopped");
    }
  });
}

// Every start-up step up to the websocket handlers; the first failure ends the start.
errors::error Start(State& s) {
  using Step = errors::error (*)(State&);
  // The list is in dependency order. For example, ConnectProd gives the storage, RunStartUp reads
  // the settings from it, and ConnectReplica needs the password in those settings. A new step
  // belongs after everything it reads from State.
  for (Step step : {BuildPool, ConnectProd, RunStartUp, ConnectReplica, BuildClients, BuildComponents, PrepareDevices,
                    StartHub, StartInterfaceWatcher, StartHeartbeat, BuildRouters}) {
    if (auto err = step(s)) return err;
  }
  return nullptr;
}

// Serves plain HTTP until the listener stops, then disconnects the databases.
errors::error ServeAndStop(State& s) {
  // Blocks for the working life of the server. Whatever ended it is logged and not returned, so
  // only a failed database shutdown makes Run report an error from here.
  auto err = s.plain->Serve();
  s.logger->Infof("Web server stopped: {}\n", errors::Text(err));
  // Cancel before disconnecting: the reset loop checks the context and leaves the databases alone
  // once it has ended. Shutdown then gets a fresh background context, since the service's own is
  // already cancelled.
  s.cancel();
  if (auto down = s.storage->Shutdown(context::Background())) return errors::Annotate("Database shutdown error", down);
  s.logger->Info("Databases disconnected");
  return nullptr;
}

// Only an address in use is read as another copy running. Any other bind failure, such as a
// refused permission, takes the logging branch in Run and sends no kill order.
bool PortTaken(const errors::error& err) { return errors::SystemCode(err) == std::errc::address_in_use; }

}  // namespace

errors::error Service::Run(logger::LoggerPtr logger, const system_tray::Chan<bool>& killGUIChan,
                           const system_tray::Chan<bool>& resetPasswordChan) const {
  State s(config::Env(), std::move(logger), flags_);
  if (auto err = ListenPlain(s)) {
    if (PortTaken(err)) {
      s.logger->Info("Cannot bind server to the port, assuming Kova is already running. Stopping this copy...");
      killGUIChan.Send(true);
    } else {
      s.logger->Infof("Web server stopped: {}\n", errors::Text(err));
    }
    s.cancel();
    // A failed bind gives null in both cases, so the caller sees an ordinary end and not a
    // start-up failure.
    return nullptr;
  }
  // Comes before the long start-up steps so that clients get the 503 answer while the databases
  // are still being connected.
  if (auto err = s.plain->Start()) {
    s.cancel();
    return errors::Annotate("Starting web server error", err);
  }
  if (auto err = Start(s)) {
    s.cancel();
    return err;
  }
  if (auto err = StartBackground(s, resetPasswordChan)) return err;
  // Routes answer before "Listening for requests..." is logged: whoever waits for it may call at once.
  s.late->Set(s.router);
  if (auto err = StartSecure(s)) return err;
  return ServeAndStop(s);
}

}  // namespace kova::service
