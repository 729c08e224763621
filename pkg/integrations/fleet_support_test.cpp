/*
 * Builds a fleet of simulated terminals for tests and pairs them through the real activation
 * client. The constructor makes the settings and terminals, then starts one simulator that serves
 * them all. Record describes a terminal before pairing, Activate takes it through the handshake,
 * and Root gives a client that uses the same settings. Certificates are shared across fleets in
 * the process to save time.
 */
#include "pkg/integrations/fleet_test.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "pkg/security/crypto/crypto.h"
#include "pkg/shared/certificates/certificates.h"
#include "security/codec.h"
#include "security/kdf.h"
#include "tools/terminal-sim/control.h"
#include "tools/terminal-sim/pki.h"
#include "tools/terminal-sim/sender.h"

namespace kova::integrations::testing {
namespace {

namespace sim = tools::terminalsim;
namespace certs = shared::certificates;

// Unwraps a result or throws with the step's name, because constructors and static initialisers
// cannot return an error value.
template <class T>
T Must(errors::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + errors::Text(r.err()));
  return std::move(*r);
}

shared::record::Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

errors::error Check(const errors::error& err, const char* step) {
  return err ? errors::New(std::string(step) + ": " + errors::Text(err)) : nullptr;
}

// Key pairs take most of a fleet's start: the authorities and certificates are made once per
// process and shared by every fleet, each terminal certificate once per issuer and host.
struct Authorities {
  certs::PemPair terminals = Must(sim::NewAuthority(), "terminal authority");
  certs::PemPair foreign = Must(sim::NewAuthority(), "foreign authority");
  certs::PemPair server = Must(certs::GenerateCA("Kova Test", 30), "server authority");
  // Members are initialised in the order they are declared, so this must stay below `server`,
  // whose key signs it.
  certs::PemPair serverCert =
      Must(certs::GenerateCertificatesFor("Kova Test", 30, server.cert, server.key, certs::Names{{"127.0.0.1"}, {}}),
           "server certificate");
};

const Authorities& Shared() {
  // Made on first use, and by one thread only. If creation throws, the next call tries again.
  static const Authorities authorities;
  return authorities;
}

certs::PemPair TerminalCertificate(bool foreign, const std::string& host) {
  static std::mutex mu;
  static std::map<std::pair<bool, std::string>, certs::PemPair> issued;
  // Held while the certificate is issued, so two fleets asking for the same issuer and host do not
  // both generate a key pair.
  std::lock_guard lock(mu);
  auto [it, added] = issued.try_emplace({foreign, host});
  if (added) {
    try {
      it->second = Must(sim::IssueFor(foreign ? Shared().foreign : Shared().terminals, host), "terminal certificate");
    } catch (...) {
      // try_emplace has already stored an empty pair. Left in place, it would be handed out as a
      // valid certificate by the next call.
      issued.erase(it);
      throw;
    }
  }
  // Returns a copy, which is made before the lock is released.
  return it->second;
}

}  // namespace

// The settings trust the terminal authority whatever the options say. With foreignAuthority set,
// the simulator presents a certificate from the other authority, which gives tests a terminal that
// the client has no reason to trust.
Fleet::Fleet(FleetOptions options) : options_(std::move(options)), log_(std::make_shared<logger::RecordingLogger>()) {
  const auto& simCA = Shared().terminals;
  auto terminalCert = TerminalCertificate(options_.foreignAuthority, options_.certificateHost);
  const auto& serverCA = Shared().server;
  const auto& serverCert = Shared().serverCert;
  caPEM = serverCA.cert;
  auto& pki = settings_.Inner.PKI;
  pki.PublicKey = B(serverCert.cert);
  pki.PrivateKey = B(serverCert.key);
  pki.TrustedCACert = B(simCA.cert);

  for (int i = 0; i < options_.count; ++i) {
    sim::Identity id;
    // Serial numbers follow the index: terminal 0 is "SN100000" and terminal 12 is "SN100012".
    id.serialNumber = "SN" + std::to_string(100000 + i);
    id.softwareVersion = options_.softwareVersion;
    devices_.push_back(Must(sim::Device::New(std::move(id), std::string(security::kDefaultKDFSecret)), "terminal"));
  }
  auto sender = sim::NewCurlSender({terminalCert.cert, terminalCert.key, "", true, 5000});
  // The control object is given the terminals, so the loop above has to fill the list first.
  auto control = std::make_shared<sim::Control>(devices_, sender, "", log_);
  sim::ServerOptions server;
  server.certificate = terminalCert;
  server.threads = options_.threads;
  simulator_ = Must(sim::Simulator::Start(std::move(server), control, log_), "simulator");
}

Fleet::~Fleet() {
  // Runs before the members are destroyed, so the terminals and the log still exist while the
  // simulator stops.
  if (simulator_) simulator_->Stop();
}

SettingsReader Fleet::Settings() const {
  // The reader keeps its own copy of the settings, so it may outlive the fleet and does not see
  // later changes.
  auto doc = settings_;
  return [doc](const context::Context&) -> errors::Result<std::optional<kova::models::SystemSetting>> {
    return std::optional<kova::models::SystemSetting>(doc);
  };
}

// Host and port come from the terminal's current identity, as the constructor does not choose
// them. The record has no API key or activated status yet, and an index out of range throws.
kova::models::Device Fleet::Record(std::size_t i) const {
  auto id = devices_.at(i)->identity();
  kova::models::Device d;
  d.ID = "dev" + std::to_string(i);
  d.IP = id.host;
  d.Port = std::to_string(id.port);
  d.SerialNumber = id.serialNumber;
  d.SoftwareVersion = id.softwareVersion;
  d.Availability = std::string(kova::models::kAvailabilityOnline);
  d.KOVAServerIP = "127.0.0.1";
  return d;
}

// The order is fixed by the data: the same challenge serves authentication and phase one, phase
// one's second value feeds Encrypt, and Encrypt yields the HMAC for phase two and the sealed keys
// for the final call. The first failing step ends the run, and no partly activated record is
// returned.
errors::Result<kova::models::Device> Fleet::Activate(Activator& activator, std::size_t i) {
  auto ctx = context::Background();
  auto d = Record(i);
  auto crypto = security::crypto::New(std::string(security::kDefaultKDFSecret))->Init(d.SerialNumber);
  if (!crypto) return crypto.err();
  auto c = *crypto;
  auto proof = activator.AuthenticateDevice(ctx, d, c->StringID());
  if (!proof) return proof.err();
  if (c->Status(*proof) != security::crypto::kAuthenticated) return errors::New("terminal not authenticated");
  auto phaseOne = activator.ActivateDevicePhaseOne(ctx, d, c->StringID());
  if (!phaseOne) return phaseOne.err();
  if (auto err = Check(c->Validate(phaseOne->first), "phase one")) return err;
  auto keys = c->Encrypt(security::ToBytes(caPEM), phaseOne->second, "site passphrase");
  if (!keys) return keys.err();
  auto base = "https://" + d.IP + ":" + d.Port;
  if (auto err = activator.ActivateDevicePhaseTwo(ctx, base + "/activate-phase-two", keys->hmac)) return err;
  auto port = activator.ActivateDevice(ctx, base + "/activate", keys->sealedCACert, keys->siteKey, keys->apiKey);
  if (!port) return port.err();
  // The API key exists here only in sealed form, so it is opened again to store the plain key, as
  // Base64, in the record.
  auto apiKey = c->Decrypt(keys->apiKey);
  if (!apiKey) return apiKey.err();
  // Appends the secure API port to the IP, while Port keeps the activation port. The result no
  // longer suits the activation calls, which append Port themselves.
  d.IP += ":" + *port;
  d.APIKey = security::Base64Encode(*apiKey);
  d.Status = std::string(kova::models::kDeviceActivated);
  return d;
}

IntegratorPtr Fleet::Root(CallSettings call) {
  // Throws if the client cannot be made, so a test stops at the cause.
  return Must(NewIntegrator(context::Background(), Settings(), log_, std::move(call)), "root client");
}

}  // namespace kova::integrations::testing
