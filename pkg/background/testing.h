#pragma once
// For tests of what happens when no thread can be started: run in a child process (a death test).
#include <sched.h>

#include <fstream>
#include <string>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kova::background::testing {

// Makes the process count its threads apart from every other process, since the thread limit
// counts all threads of a user: root takes a user id that nothing else runs as; anyone else
// enters a user namespace of its own, where only this process's threads count (which needs the
// process still single-threaded). Ends the process with status 3 when that cannot be done.
inline void AsUserOfItsOwn() {
  if (geteuid() != 0) {
    if (::unshare(CLONE_NEWUSER) != 0) std::_Exit(3);
    return;
  }
  auto uid = static_cast<uid_t>(40000 + getpid() % 20000);
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) std::_Exit(3);
}

// Allows the process `extra` threads beside those it has. Ends it with status 3 when that cannot
// be done.
inline void LimitThreads(int extra) {
  int threads = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
  }
  rlimit limit{static_cast<rlim_t>(threads + extra), static_cast<rlim_t>(threads + extra)};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(3);
}

}  // namespace kova::background::testing
