#pragma once
// Simulated terminals for the tests of this package, paired with a server PKI of their own.
#include <memory>
#include <string>
#include <vector>

#include "pkg/integrations/activation.h"
#include "pkg/integrations/integrator.h"
#include "pkg/logger/testing.h"
#include "tools/terminal-sim/device.h"
#include "tools/terminal-sim/server.h"

namespace kova::integrations::testing {

struct FleetOptions {
  int count = 1;
  std::string softwareVersion = "1.2.12";
  std::string certificateHost = "127.0.0.1";  // the IP the terminals' certificate names
  bool foreignAuthority = false;              // terminals' certificate from an authority the server does not trust
  int threads = 4;                            // the simulator's serving threads
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options = {});
  ~Fleet();

  // The settings document the server would hold.
  SettingsReader Settings() const;
  std::shared_ptr<logger::RecordingLogger> log() const { return log_; }
  tools::terminalsim::Device& terminal(std::size_t i) { return *devices_.at(i); }
  // The record of terminal i before activation: check-in port, no key.
  kova::models::Device Record(std::size_t i) const;
  // Pairs terminal i through `activator`; the record afterwards has the API address and key.
  errors::Result<kova::models::Device> Activate(Activator& activator, std::size_t i);
  // The root client.
  IntegratorPtr Root(CallSettings call = {});

  std::string caPEM;  // the server's authority, sent to terminals at activation

 private:
  FleetOptions options_;
  std::shared_ptr<logger::RecordingLogger> log_;
  std::vector<tools::terminalsim::DevicePtr> devices_;
  std::unique_ptr<tools::terminalsim::Simulator> simulator_;
  kova::models::SystemSetting settings_;
};

}  // namespace kova::integrations::testing
