/*
 * Serves the YAML API description over HTTP and compares it with a route list in both directions.
 * The comparison uses no YAML library: ParseLine reduces a line to an indent and a key, and
 * SwaggerOperations follows the indents from the top-level paths key down to path and method.
 * MissingFromSwagger and UnservedInSwagger both work from that list, with methods in upper case on
 * both sides. Serving does no parsing and sends the text as it was read.
 */
#include "pkg/api/handlers/http/swagger.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "pkg/api/handlers/http/content.h"
#include "pkg/api/middleware/handlers.h"

namespace kova::api::handlers::http {
namespace {

namespace fs = std::filesystem;

struct Line {
  std::size_t indent = 0;
  std::string key;  // the mapping key, unquoted; empty for other lines
};

// Finds block-style mapping keys only; comment lines, list items and plain scalars come back with
// an empty key, which the caller skips. For example, "    get:" gives indent 4 and key get.
Line ParseLine(std::string_view raw) {
  Line line;
  auto first = raw.find_first_not_of(' ');
  if (first == std::string_view::npos || raw[first] == '#' || raw[first] == '-') return line;
  line.indent = first;
  auto text = raw.substr(first);
  if (auto hash = text.find(" #"); hash != std::string_view::npos) text = text.substr(0, hash);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  std::string_view key;
  if (text.front() == '"' || text.front() == '\'') {
    auto close = text.find(text.front(), 1);
    // A quoted key ends at the matching quote and needs a colon right after it, so '200': gives
    // 200.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return line;
    key = text.substr(1, close - 1);
  } else {
    auto colon = text.find(':');
    // A colon inside a word does not end a key: a:b has none, while "a: b" and "a:" both give a.
    if (colon == std::string_view::npos || (colon + 1 < text.size() && text[colon + 1] != ' ')) return line;
    key = text.substr(0, colon);
  }
  line.key = std::string(key);
  return line;
}

bool IsMethod(const std::string& key) {
  static const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  return methods.count(key) > 0;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

errors::Result<std::pair<std::string, fs::file_time_type>> ReadFile(const std::string& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!fs::exists(status)) return errors::New(fmt::format("file \"{}\" does not exist", path));
  if (ec) return errors::New(fmt::format("stat {}: {}", path, ec.message()));
  if (!fs::is_regular_file(status)) return errors::New(fmt::format("read {}: not a regular file", path));
  auto modified = fs::last_write_time(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file passes, because inserting no characters sets the fail state of out, not of in.
  // ec holds the result of last_write_time here.
  if (ec || !in) return errors::New(fmt::format("read {}: cannot be read", path));
  return std::pair{out.str(), modified};
}

}  // namespace

responses::ProducerPtr SwaggerHandler::ServeSwagger(web::ResponseWriter& w, web::Request& r) {
  auto file = ReadFile(path_);
  if (!file) {
    logger_->Error(file.err());
    return responses::Fail(500, errors::Wrap(file.err()));
  }
  auto modified = std::chrono::file_clock::to_sys(file->second);
  w.Header().Set("Content-Type", "text/yaml");
  w.Header().Set("Access-Control-Allow-Origin", "*");
  ServeContent(w, r, path_, file->first, modified);
  return nullptr;
}

web::HandlerPtr SwaggerRoute(std::shared_ptr<SwaggerHandler> handler) {
  return middleware::App(
      [handler = std::move(handler)](web::ResponseWriter& w, web::Request& r) { return handler->ServeSwagger(w, r); });
}

// Levels are learned from the first key met at each depth, so no indent width is assumed. With
// paths at 0, /users at 2 and get at 4, the result is GET /users; a summary key at 6 is too deep,
// and a parameters key at 4 fails IsMethod.
std::vector<RouteKey> SwaggerOperations(std::string_view yaml) {
  std::vector<RouteKey> out;
  std::optional<std::size_t> paths_indent, path_indent, method_indent;
  std::string path;
  std::istringstream in{std::string(yaml)};
  for (std::string raw; std::getline(in, raw);) {
    auto line = ParseLine(raw);
    if (line.key.empty()) continue;
    if (!paths_indent) {
      if (line.indent == 0 && line.key == "paths") paths_indent = 0;
      continue;
    }
    if (line.indent == 0) break;  // the next top-level section
    if (!path_indent) path_indent = line.indent;
    if (line.indent == *path_indent) {
      path = line.key;
      // The next path may indent its methods differently, so its own first key sets the level
      // again.
      method_indent.reset();
      continue;
    }
    if (!method_indent) method_indent = line.indent;
    if (line.indent == *method_indent && IsMethod(line.key)) out.push_back({Upper(line.key), path});
  }
  return out;
}

std::vector<RouteKey> MissingFromSwagger(std::string_view yaml, const std::vector<RouteKey>& routes) {
  auto described = SwaggerOperations(yaml);
  std::vector<RouteKey> missing;
  for (const auto& r : routes) {
    RouteKey key{Upper(r.method), r.path};
    // Paths are compared literally, so a template with another parameter name counts as missing.
    if (std::find(described.begin(), described.end(), key) == described.end()) missing.push_back(r);
  }
  return missing;
}

std::vector<RouteKey> UnservedInSwagger(std::string_view yaml, const std::vector<RouteKey>& routes) {
  std::vector<RouteKey> served;
  for (const auto& r : routes) served.push_back({Upper(r.method), r.path});
  std::vector<RouteKey> unserved;
  for (const auto& op : SwaggerOperations(yaml)) {
    if (std::find(served.begin(), served.end(), op) == served.end()) unserved.push_back(op);
  }
  return unserved;
}

}  // namespace kova::api::handlers::http
