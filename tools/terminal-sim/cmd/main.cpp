// kova-terminal-sim: simulated Quarvel terminals for tests, benchmarks and demos.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "security/kdf.h"
#include "tools/terminal-sim/control.h"
#include "tools/terminal-sim/pki.h"
#include "tools/terminal-sim/sender.h"
#include "tools/terminal-sim/server.h"

namespace sim = kova::tools::terminalsim;

namespace {

// Runs a set of simulated terminals and a control API over them until SIGINT or SIGTERM arrives.
// main parses the flags, obtains a test authority and one certificate, builds the devices, hands
// them to Control and has Simulator serve both. One JSON line per terminal goes to standard output
// once the start has succeeded, and main then blocks on a pipe that the signal handler writes to.
// The exit code is 2 after the usage text, 1 after a failed start or log flush, and 0 after a
// normal stop.
constexpr std::string_view kUsage = R"(usage: kova-terminal-sim [flags]
  --count N             terminals to run (1)
  --host ADDR           listen address of the terminals and their certificate's name (127.0.0.1)
  --port P              port of the first terminal, the others follow; 0: free ports (0)
  --control-port P      port of the control API on 127.0.0.1; 0: a free port (0)
  --serial-prefix S     serial numbers are S followed by six digits (SIM)
  --kdf-secret HEX      secret from which terminal keys are derived (the default of the server)
  --software-version V  software version reported (1.2.12)
  --device-type T       device type reported (Quarvel)
  --server HOST:PORT    the server's secure listener, for check-ins and callbacks
  --server-ca FILE      CA to check the server against before activation (unchecked without it)
  --no-verify-host      do not check the server's certificate names on callbacks
  --ca DIR              load the test authority from DIR/ca.pem and DIR/ca-key.pem
  --ca-out DIR          write the test authority to DIR/ca.pem and DIR/ca-key.pem
  --threads N           threads serving the terminals (2)
  --timeout-ms N        time limit of a callback (10000)
  --log-level L         debug, info, warn or error (info)
)";

// The defaults are repeated in parentheses in kUsage, so a change to one has to be made in both
// places.
struct Flags {
  int count = 1;
  std::string host = "127.0.0.1";
  int port = 0;
  int controlPort = 0;
  std::string serialPrefix = "SIM";
  std::string kdfSecret{kova::security::kDefaultKDFSecret};
  std::string softwareVersion = "1.2.12";
  std::string deviceType = "Quarvel";
  std::string server;
  std::string serverCA;
  bool verifyHost = true;
  std::string caDir;
  std::string caOut;
  int threads = 2;
  long timeoutMs = 10000;
  std::string logLevel = "info";
};

// An empty problem, as passed for --help, prints the usage alone; the exit code is 2 either way.
// Being noreturn lets Number and ParseLevel end in this call without returning a value.
[[noreturn]] void Usage(std::string_view problem) {
  if (!problem.empty()) std::cerr << "kova-terminal-sim: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

int Number(const std::string& text, const std::string& flag) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    // stoi stops at the first character that is not a digit, so "12x" gives 12 with used at 2 of 3
    // and is refused. Text without digits or beyond the range of int throws instead, and both
    // cases end in Usage below.
    if (used == text.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  Usage(flag + " needs a number");
}

Flags Parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") Usage("");
    // Handled ahead of the value check because this flag takes no value and may stand last.
    if (a == "--no-verify-host") {
      f.verifyHost = false;
      continue;
    }
    if (i + 1 >= argc) Usage("missing value of " + a);
    // The next argument is taken as the value whatever it looks like, and a repeated flag keeps
    // its last value.
    std::string v = argv[++i];
    if (a == "--count")
      f.count = Number(v, a);
    else if (a == "--host")
      f.host = v;
    else if (a == "--port")
      f.port = Number(v, a);
    else if (a == "--control-port")
      f.controlPort = Number(v, a);
    else if (a == "--serial-prefix")
      f.serialPrefix = v;
    else if (a == "--kdf-secret")
      f.kdfSecret = v;
    else if (a == "--software-version")
      f.softwareVersion = v;
    else if (a == "--device-type")
      f.deviceType = v;
    else if (a == "--server")
      f.server = v;
    else if (a == "--server-ca")
      f.serverCA = v;
    else if (a == "--ca")
      f.caDir = v;
    else if (a == "--ca-out")
      f.caOut = v;
    else if (a == "--threads")
      f.threads = Number(v, a);
    else if (a == "--timeout-ms")
      f.timeoutMs = Number(v, a);
    else if (a == "--log-level")
      f.logLevel = v;
    else
      Usage("unknown flag " + a);
  }
  if (f.count < 1) Usage("--count must be at least 1");
  // The last port is port + count - 1: port 65530 with 6 terminals ends on 65535 and passes, with
  // 7 it would need 65536. Port 0 asks for free ports, so there is no range to check.
  if (f.port != 0 && f.port + f.count - 1 > 65535) Usage("--port plus --count goes past 65535");
  return f;
}

[[noreturn]] void Fatal(const std::string& what, const kova::errors::error& err) {
  std::cerr << "kova-terminal-sim: " << what << ": " << kova::errors::Text(err) << "\n";
  std::exit(1);
}

// No path gives an empty text, which stands for having no CA, while a path that cannot be opened
// ends the process.
std::string ReadServerCA(const std::string& path) {
  if (path.empty()) return "";
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) Fatal("--server-ca", kova::errors::New("cannot read " + path));
  std::string text;
  char buf[4096];
  // Appending exactly n bytes keeps old buffer content out of a short last chunk: a 5000-byte file
  // arrives as 4096 and then 904.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) text.append(buf, n);
  std::fclose(in);
  return text;
}

// Index 0 is the end main reads and index 1 the end OnStop writes. It is global because a signal
// handler gets no argument through which to reach it.
int gStopPipe[2] = {-1, -1};

// write is among the few calls allowed inside a signal handler, whereas logging or locking here
// could deadlock. The byte carries the signal number, so main can log which one came.
void OnStop(int signal) {
  unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto written = write(gStopPipe[1], &byte, 1);
}

// Names match in lower case only; "WARN" ends in Usage like an unknown word.
kova::logger::Level ParseLevel(const std::string& name) {
  using kova::logger::Level;
  if (name == "debug") return Level::Debug;
  if (name == "info") return Level::Info;
  if (name == "warn") return Level::Warn;
  if (name == "error") return Level::Error;
  Usage("--log-level is one of debug, info, warn and error");
}

// Log lines go to standard error: standard output carries only the terminals' JSON lines.
class StderrLogger final : public kova::logger::Logger {
 public:
  explicit StderrLogger(kova::logger::Level threshold) : threshold_(threshold) {}
  void Write(kova::logger::Level level, std::string_view message) override {
    if (!Enabled(level)) return;
    // Indexed by the numeric value of the level, so the order has to follow the Level enumeration.
    static constexpr const char* kNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
    std::lock_guard lock(mu_);
    std::cerr << kNames[static_cast<int>(level)] << "\t" << message << fields_ << std::endl;
  }
  bool Enabled(kova::logger::Level level) const override { return level >= threshold_; }
  // Leaves this logger as it is and returns a child whose text starts with the inherited fields:
  // "\tid=1" plus port 2 becomes "\tid=1\tport=2".
  std::shared_ptr<Logger> WithFields(kova::logger::Fields fields) const override {
    auto child = std::make_shared<StderrLogger>(threshold_);
    child->fields_ = fields_;
    for (const auto& [key, value] : fields) {
      child->fields_ += "\t" + key + "=" + std::visit([](const auto& v) { return fmt::format("{}", v); }, value);
    }
    return child;
  }
  kova::errors::error Flush() override {
    std::cerr.flush();
    return std::cerr ? nullptr : kova::errors::New("cannot write to standard error");
  }

 private:
  kova::logger::Level threshold_;
  std::string fields_;
  // Static because WithFields creates further loggers on the same stream; a mutex in each object
  // would let their lines mix.
  inline static std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  // The stop signals only write to a pipe, on whichever thread they land; main waits on it.
  if (pipe(gStopPipe) != 0) Fatal("pipe", kova::errors::New("cannot make the stop pipe"));
  // Zeroed flags leave SA_RESTART out, so a signal can interrupt a blocking read with EINTR; the
  // loop at the end of main allows for that. The pipe is made first so that the handler finds
  // valid descriptors.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto flags = Parse(argc, argv);
  auto logger = std::make_shared<StderrLogger>(ParseLevel(flags.logLevel));

  auto ca = flags.caDir.empty() ? sim::NewAuthority() : sim::LoadAuthority(flags.caDir);
  if (!ca) Fatal("test authority", ca.err());
  // Works for a loaded authority as well as a new one, and before any terminal starts, so the
  // files are there by the time the listing lines appear.
  if (!flags.caOut.empty()) {
    if (auto err = sim::WriteAuthority(*ca, flags.caOut)) Fatal("--ca-out", err);
  }
  // One certificate is enough because the terminals share a host. It serves their listeners and is
  // also handed to the sender for outgoing calls.
  auto certificate = sim::IssueFor(*ca, flags.host);
  if (!certificate) Fatal("terminal certificate", certificate.err());

  std::vector<sim::DevicePtr> devices;
  for (int i = 0; i < flags.count; ++i) {
    sim::Identity id;
    // Serial numbers count from 1 while the control API's indexes count from 0: with the default
    // prefix, terminal 0 is SIM000001.
    id.serialNumber = fmt::format("{}{:06}", flags.serialPrefix, i + 1);
    id.host = flags.host;
    id.softwareVersion = flags.softwareVersion;
    id.deviceType = flags.deviceType;
    // The leading 02 marks a locally administered address. The index fills the last three bytes,
    // so i = 258 ends in 00:01:02.
    id.macAddress = fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
    auto device = sim::Device::New(std::move(id), flags.kdfSecret);
    if (!device) Fatal("terminal", device.err());
    devices.push_back(std::move(*device));
  }
  auto sender = sim::NewCurlSender(
      {certificate->cert, certificate->key, ReadServerCA(flags.serverCA), flags.verifyHost, flags.timeoutMs});
  // The devices move into Control here; later code reaches them through control->devices().
  auto control = std::make_shared<sim::Control>(std::move(devices), sender, flags.server, logger);

  sim::ServerOptions options;
  options.host = flags.host;
  options.basePort = flags.port;
  options.controlPort = flags.controlPort;
  options.threads = flags.threads;
  options.certificate = *certificate;
  auto simulator = sim::Simulator::Start(std::move(options), control, logger);
  if (!simulator) Fatal("start", simulator.err());

  for (std::size_t i = 0; i < control->devices().size(); ++i) std::cout << control->Listing(i) << "\n";
  // Output to a pipe is buffered, so without the flush a waiting parent process would not see the
  // lines while main blocks below.
  std::cout.flush();
  logger->Infof("{} terminal(s) up, control API on 127.0.0.1:{}", flags.count, (*simulator)->controlPort());

  unsigned char signal = 0;
  // Blocks until OnStop has written its byte, and tries again only when a signal interrupted the
  // read.
  while (read(gStopPipe[0], &signal, 1) < 0 && errno == EINTR) {
  }
  logger->Infof("stopping on signal {}", static_cast<int>(signal));
  (*simulator)->Stop();
  // A flush error is the one thing that turns a normal stop into exit code 1.
  return logger->Flush() ? 1 : 0;
}
