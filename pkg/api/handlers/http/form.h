#pragma once
// Multipart forms read from a streamed request body: text fields in memory, every file part in
// a temporary file of its own that is gone once the last holder lets it go.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/transport/http/reader.h"

namespace kova::api::handlers::http {

namespace web = server::http;

// One uploaded file, kept on disk; readers of it may run at the same time.
class FormFile : public std::enable_shared_from_this<FormFile> {
 public:
  explicit FormFile(std::string fileName);
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  const std::string& FileName() const { return fileName_; }
  std::int64_t Size() const { return size_; }
  // A reader of the whole file from its start; each call gives a new one.
  errors::Result<transport::http::ReaderPtr> Open() const;

 private:
  friend struct FormWriter;

  std::string fileName_;
  std::int64_t size_ = 0;
  int fd_ = -1;  // an unlinked temporary file
};
using FormFilePtr = std::shared_ptr<const FormFile>;

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFilePtr>> files;

  // The first file of the field; cause 5000 "http: no such file" when there is none.
  errors::Result<FormFilePtr> File(const std::string& field) const;
};

// Reads the request's body as a multipart form. Text fields may take `maxMemory` bytes in all;
// files go to disk whatever their size. Fails when the body is not a multipart form, cannot be
// read, or a file cannot be written.
errors::Result<MultipartForm> ParseMultipartForm(web::Request& r, std::uint64_t maxMemory);

}  // namespace kova::api::handlers::http
