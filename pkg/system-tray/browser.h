#pragma once
// Opening an address in the desktop's default browser.
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/logger/logger.h"

namespace kova::system_tray {

// Starts `xdg-open` with the address when it is on the PATH, else logs the address for the user
// to open. Fails only when the opener cannot be started.
errors::error OpenBrowser(const logger::LoggerPtr& logger, const std::string& url);
// The same with the opener's path given; an empty path means none was found.
errors::error OpenBrowserWith(const logger::LoggerPtr& logger, const std::string& url, std::string opener);

// The path of an executable named `name` in the directories of `path` (a PATH value), or empty.
std::string FindExecutable(const std::string& name, const std::string& path);

}  // namespace kova::system_tray
