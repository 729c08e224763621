#pragma once
// The browser application's files, stored in the executable at build time from frontend/build.
#include <span>
#include <string_view>

namespace kova::api::handlers::http {

struct EmbeddedFile {
  std::string_view path;  // relative, with "/", e.g. "assets/i18n/de.json"
  std::string_view data;
};

std::span<const EmbeddedFile> AppFiles();

}  // namespace kova::api::handlers::http
