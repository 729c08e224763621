#pragma once
// Sends the terminal's calls to the server over HTTPS.
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "tools/terminal-sim/device.h"

namespace kova::tools::terminalsim {

struct Reply {
  int status = 0;
  std::string body;
};

struct ClientTLS {
  std::string cert;      // the terminal's certificate, PEM, presented to the server
  std::string key;       // its key, PEM
  std::string serverCA;  // PEM to check the server against before activation; empty: unchecked
  bool verifyHost = true;
  long timeoutMs = 10000;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual errors::Result<Reply> Send(const Outbound& call) = 0;
};
using SenderPtr = std::shared_ptr<Sender>;

SenderPtr NewCurlSender(ClientTLS tls);

}  // namespace kova::tools::terminalsim
