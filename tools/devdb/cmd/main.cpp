// kova-devdb: a development database server speaking the MongoDB wire protocol.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/devdb/console_logger.h"
#include "tools/devdb/scram.h"
#include "tools/devdb/server.h"

namespace devdb = kova::tools::devdb;

namespace {

constexpr const char* kUsage =
    "usage: kova-devdb [--bind ADDR] [--port N] [--dbpath DIR] [--ttl-monitor-sec N]\n"
    "                  [--cursor-timeout-sec N] [--root-user NAME] [--root-password PW]\n"
    "                  [--replset NAME] [--log-level debug|info|warn|error]\n"
    "                  [--max-connections N] [--idle-unauthenticated-sec N]\n"
    "                  [--scram-iterations N (at least 4096; default 10000 for SHA-1, 15000 for SHA-256)]\n"
    "The root user may also come from KOVA_DEVDB_ROOT_USER and KOVA_DEVDB_ROOT_PASSWORD.\n";

// std::stoi stops at the first character it cannot use, so "12x" would pass as 12 without the
// length check. Empty and overflowing text throws and ends in false. The output is written only on
// success.
bool ParseInt(const std::string& text, int min, int* out) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    if (used != text.size() || v < min) return false;
    *out = v;
    return true;
  } catch (...) {
    return false;
  }
}

bool ParseArgs(int argc, char** argv, devdb::Options* o, std::string* level) {
  // The environment is read first so that the flags below override it.
  if (const char* u = std::getenv("KOVA_DEVDB_ROOT_USER")) o->root_user = u;
  if (const char* p = std::getenv("KOVA_DEVDB_ROOT_PASSWORD")) o->root_password = p;
  for (int k = 1; k < argc; ++k) {
    std::string flag = argv[k];
    // Each flag takes a value, so one standing last is refused. A lone "--help" therefore ends in
    // the usage text as well.
    if (k + 1 >= argc) return false;
    std::string v = argv[++k];
    // Text options are taken as they are, even when empty. Numbers must reach their minimum, and
    // the port may run from 0 to 65535.
    bool ok = true;
    if (flag == "--bind")
      o->bind = v;
    else if (flag == "--port")
      ok = ParseInt(v, 0, &o->port) && o->port <= 65535;
    else if (flag == "--dbpath")
      o->dbpath = v;
    else if (flag == "--ttl-monitor-sec")
      ok = ParseInt(v, 1, &o->ttl_monitor_sec);
    else if (flag == "--cursor-timeout-sec")
      ok = ParseInt(v, 1, &o->cursor_timeout_sec);
    else if (flag == "--root-user")
      o->root_user = v;
    else if (flag == "--root-password")
      o->root_password = v;
    else if (flag == "--replset")
      o->replset = v;
    else if (flag == "--log-level")
      *level = v;
    else if (flag == "--max-connections")
      ok = ParseInt(v, 1, &o->max_connections);
    else if (flag == "--idle-unauthenticated-sec")
      ok = ParseInt(v, 1, &o->idle_unauthenticated_sec);
    else if (flag == "--scram-iterations")
      ok = ParseInt(v, devdb::kMinScramIterations, &o->scram_iterations);
    else
      ok = false;
    // Options read so far stay in the struct, so the caller must not use it after false.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  devdb::Options options;
  std::string level_text = "info";
  kova::logger::Level level{};
  // Bad arguments exit with 2 and a failed start with 1, so a script can tell them apart.
  if (!ParseArgs(argc, argv, &options, &level_text) || !devdb::ParseLevel(level_text, &level)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // This has to come before the server is created: a thread started earlier would keep these
  // signals unblocked, and one delivered there would kill the process before Stop could run.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // every thread inherits this; sigwait below takes them

  auto log = std::make_shared<devdb::ConsoleLogger>(level);
  devdb::Server server(options, log);
  if (auto err = server.Start()) {
    log->Errorf("devdb failed to start: {}", kova::errors::Text(err));
    return 1;
  }
  // Printed only once Start has succeeded, and flushed by endl, so a program reading the output
  // through a pipe gets the address at once.
  std::cout << "listening on " << server.address() << std::endl;
  int sig = 0;
  // The main thread sleeps here until a signal comes. Stop then runs as ordinary code and not in a
  // signal handler, so it may lock and allocate.
  sigwait(&signals, &sig);
  log->Infof("signal {}: stopping", sig);
  server.Stop();
  return 0;
}
