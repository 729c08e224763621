#pragma once
// The browser application: a read-only store of its files, served as static files.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/handlers/http/embedded.h"
#include "pkg/api/server/http/http.h"

namespace kova::api::handlers::http {

class FileStore {
 public:
  explicit FileStore(std::span<const EmbeddedFile> files);
  // The files built into the executable, filled once.
  static std::shared_ptr<const FileStore> Embedded();

  // The file stored under a relative path.
  const std::string_view* Find(std::string_view path) const;
  std::size_t Size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The stored file that a request path names: "/" names "index.html"; a path with "." or ".."
// segments, empty segments, backslashes or NUL names none.
const std::string_view* Lookup(const FileStore& store, std::string_view path, std::string& name);

// Serves the store: a path names a file by its relative path; anything else is 404.
web::HandlerPtr FileServer(std::shared_ptr<const FileStore> store);

}  // namespace kova::api::handlers::http
