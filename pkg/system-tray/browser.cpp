#include "pkg/system-tray/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace kova::system_tray {

std::string FindExecutable(const std::string& name, const std::string& path) {
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir;
    candidate.append("/").append(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

errors::error OpenBrowser(const logger::LoggerPtr& logger, const std::string& url) {
  const char* path = std::getenv("PATH");
  return OpenBrowserWith(logger, url, FindExecutable("xdg-open", path ? path : ""));
}

errors::error OpenBrowserWith(const logger::LoggerPtr& logger, const std::string& url, std::string opener) {
  if (opener.empty()) {
    logger->Infof("No browser opener found, open {} in a browser", url);
    return nullptr;
  }
  char* argv[] = {opener.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv, environ); rc != 0) {
    return errors::System(fmt::format("starting {}", opener), std::error_code(rc, std::generic_category()));
  }
  logger->Infof("Opening {} in the default browser", url);
  // An opener that finds no browser fails: the address is then logged for a person to open.
  std::thread([pid, logger, url] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      logger->Infof("The browser opener failed, open {} in a browser", url);
    }
  }).detach();
  return nullptr;
}

}  // namespace kova::system_tray
