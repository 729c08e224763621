#pragma once
// The devdb server: listens on a TCP address and serves each connection on its own thread.
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"
#include "tools/devdb/commands.h"

namespace kova::tools::devdb {

class Server {
 public:
  Server(Options options, logger::LoggerPtr log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the data directory, creates the root user on first start and starts listening.
  errors::error Start();
  // The port listened on (the chosen one when started with port 0).
  int port() const;
  // "host:port" as the server reports itself.
  std::string address() const;
  // Closes the listener and every connection and waits for their threads.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova::tools::devdb
