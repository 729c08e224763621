#pragma once
// The listeners of the simulator: one HTTPS port per terminal and the loopback control port.
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "pkg/shared/certificates/certificates.h"
#include "tools/terminal-sim/control.h"

namespace kova::tools::terminalsim {

struct ServerOptions {
  std::string host = "127.0.0.1";  // address of the terminals' listeners
  int basePort = 0;                // terminal i listens on basePort + i; 0: free ports
  int controlPort = 0;             // 0: a free port on 127.0.0.1
  int threads = 2;
  int controlThreads = 4;                     // callbacks block a control thread while they run
  shared::certificates::PemPair certificate;  // the terminals' certificate and key
};

class Simulator {
 public:
  // Binds every port, sets each terminal's port and starts serving.
  static errors::Result<std::unique_ptr<Simulator>> Start(ServerOptions options, std::shared_ptr<Control> control,
                                                          logger::LoggerPtr logger);
  ~Simulator();
  int controlPort() const;
  void Stop();

  struct Impl;

 private:
  explicit Simulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::tools::terminalsim
