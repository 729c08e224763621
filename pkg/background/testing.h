#pragma once
// For tests of what happens when no thread can be started: run in a child process (a death test).
#include <fstream>
#include <string>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kova::background::testing {

// Whether the process may take another user id, which the thread limit needs: it binds no root
// process, and it counts every thread of a user.
inline bool CanLimitThreads() { return geteuid() == 0; }

// Makes the process run as a user that nothing else runs as, allowed `extra` threads beside those
// it has. Ends the process with status 3 when that cannot be done.
inline void AsUserWithThreads(int extra) {
  int threads = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  auto uid = static_cast<uid_t>(40000 + getpid() % 20000);
  rlimit limit{static_cast<rlim_t>(threads + extra), static_cast<rlim_t>(threads + extra)};
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
    std::_Exit(3);
  }
}

}  // namespace kova::background::testing
