/*
 * Answers requests for the browser application from files held in memory. FileServer passes the
 * request path to Lookup, which turns it into a relative name, checks its segments and asks the
 * FileStore for the bytes; a null from there becomes a 404. The store is not changed after
 * construction, so requests share it without locking.
 */
#include "pkg/api/handlers/http/app.h"

#include "pkg/api/handlers/http/content.h"

namespace kova::api::handlers::http {
namespace {

// Checks a relative path segment by segment.
bool SafeSegments(std::string_view rel) {
  if (rel.empty()) return false;
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing slash is seen: for "css/" the second round starts at
  // 4, the length, finds an empty segment and refuses the path.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

FileStore::FileStore(std::span<const EmbeddedFile> files) {
  // Only the paths are copied. The contents stay views, so the bytes behind `files` must outlive
  // the store. Of two entries with the same path, the first is kept.
  for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

std::shared_ptr<const FileStore> FileStore::Embedded() {
  static const auto store = std::make_shared<const FileStore>(AppFiles());
  return store;
}

const std::string_view* FileStore::Find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

const std::string_view* Lookup(const FileStore& store, std::string_view path, std::string& name) {
  if (path.empty() || path.front() != '/') return nullptr;
  // `name` is filled even when the lookup then fails, so use it only with a non-null result.
  name = path == "/" ? "index.html" : std::string(path.substr(1));
  return SafeSegments(name) ? store.Find(name) : nullptr;
}

web::HandlerPtr FileServer(std::shared_ptr<const FileStore> store) {
  return web::HandlerFunc([store = std::move(store)](web::ResponseWriter& w, web::Request& r) {
    std::string name;
    const auto* data = Lookup(*store, r.path.empty() ? "/" : r.path, name);
    if (!data) return web::NotFound(w);
    ServeContent(w, r, name, *data, std::nullopt);
  });
}

}  // namespace kova::api::handlers::http
