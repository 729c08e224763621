#pragma once
// The whole life of the server: start-up in a fixed order, serving plain HTTP, and shutdown.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/api/server/server.h"
#include "pkg/logger/logger.h"
#include "pkg/system-tray/chan.h"

namespace kova::service {

// "http://<host>:<port>", the address opened at start.
std::string BrowserAddress(const std::string& host, const std::string& port);
// "http://localhost:<port>", the address of the tray's "Open Kova".
std::string OpenAddress(const std::string& port);

class Service {
 public:
  // `args` are the command-line arguments after the program name.
  Service(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  // Binds the plain port first: when it is taken, sends the kill order and returns before any
  // database is reached. Otherwise starts every part and serves until the plain listener stops,
  // then disconnects the databases.
  void Run(logger::LoggerPtr logger, system_tray::Chan<bool> killGUIChan,
           system_tray::Chan<bool> resetPasswordChan);
  // Stops both listeners and waits at most `timeout` for Run to have disconnected the databases.
  void Shutdown(std::chrono::milliseconds timeout);

 private:
  struct Started;
  void serve(const logger::LoggerPtr& logger);
  bool stopping();
  void finish();

  std::string program_;
  std::vector<std::string> args_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool finished_ = false;
  std::shared_ptr<api::server::Server> plain_;
  std::shared_ptr<api::server::Server> secure_;
};

}  // namespace kova::service
