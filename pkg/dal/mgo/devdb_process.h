#pragma once
// A kova-devdb process for tests and benchmarks: started with its arguments, on the address it
// prints once it listens, and stopped when destroyed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kova::dal::mgo::testing {

class DevDBProcess {
 public:
  DevDBProcess() = default;
  DevDBProcess(const DevDBProcess&) = delete;
  DevDBProcess& operator=(const DevDBProcess&) = delete;
  ~DevDBProcess() { Stop(); }

  // Runs the devdb `program` with `args`, its users keyed with the least SCRAM iteration count,
  // and waits for its "listening on host:port" line; false when it could not be started or
  // printed something else first.
  bool Start(const std::string& program, std::vector<std::string> args) {
    Stop();
    int fds[2];
    if (pipe(fds) != 0) return false;
    args.insert(args.begin(), program);
    // Each new connection of the driver then derives its key in a quarter of the time.
    args.insert(args.end(), {"--scram-iterations", "4096"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return false;
    }
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {0};
    bool read = fgets(line, sizeof line, out) != nullptr;
    fclose(out);
    std::string text = line;
    auto at = text.find("listening on ");
    if (!read || at == std::string::npos) return false;
    address_ = text.substr(at + 13);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
    scratch_.clear();
  }

  // Starts a devdb on a free port with the root user "root" and `password`, its files in a fresh
  // folder of the temp dir named after `name` and this process, removed when it stops.
  bool StartScratch(const std::string& program, const std::string& name, const std::string& password) {
    Stop();
    scratch_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(scratch_);
    std::filesystem::create_directories(scratch_);
    return Start(program, {"--port", "0", "--root-user", "root", "--root-password", password, "--dbpath",
                           scratch_.string(), "--log-level", "error"});
  }

  // host:port
  const std::string& address() const { return address_; }
  int port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::filesystem::path scratch_;
};

}  // namespace kova::dal::mgo::testing
