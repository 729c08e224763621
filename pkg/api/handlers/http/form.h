#pragma once
// Multipart forms read from a streamed request body: text fields in memory, every file part in
// a temporary file of its own that is gone once the last holder lets it go.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/transport/http/reader.h"

namespace kova::api::handlers::http {

namespace web = server::http;

// One uploaded file, kept on disk; readers of it may run at the same time, also while the file
// is still being written: they follow the writer, and see the file's end only once the whole form
// has been read, or the failure that stopped the reading.
class FormFile : public std::enable_shared_from_this<FormFile> {
 public:
  explicit FormFile(std::string fileName);
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  const std::string& FileName() const { return fileName_; }
  // The bytes written so far.
  std::int64_t Size() const;
  // The size once the form has been read whole; none before, or when reading it failed.
  std::optional<std::int64_t> FinalSize() const;
  // A reader of the whole file from its start; each call gives a new one.
  errors::Result<transport::http::ReaderPtr> Open() const;

 private:
  friend struct FormWriter;
  friend class formFileReader;
  enum class State { Writing, Whole, Failed };

  // Waits until the file holds more than `offset` bytes or is no longer written; the size then,
  // or the failure.
  errors::Result<std::int64_t> WaitPast(std::int64_t offset) const;
  void End(errors::error failure);

  std::string fileName_;
  int fd_ = -1;  // an unlinked temporary file
  mutable std::mutex mu_;
  mutable std::condition_variable grown_;
  std::int64_t size_ = 0;
  State state_ = State::Writing;
  errors::error failure_;
};
using FormFilePtr = std::shared_ptr<const FormFile>;

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFilePtr>> files;

  // The first file of the field; cause 5000 "http: no such file" when there is none.
  errors::Result<FormFilePtr> File(const std::string& field) const;
};

// The parts a form may have: each holds memory, and a file part an open temporary file.
inline constexpr std::size_t kMaxFormParts = 1000;

// Reads the request's body as a multipart form. Text fields may take `maxMemory` bytes in all;
// files go to disk whatever their size. Fails when the body is not a multipart form, cannot be
// read, has more than kMaxFormParts parts, or a file cannot be written. `early`, when given, is called as soon as the
// first file of `field` begins, while that file is still being written.
errors::Result<MultipartForm> ParseMultipartForm(web::Request& r, std::uint64_t maxMemory,
                                                 const std::string& field = {},
                                                 const std::function<void(const FormFilePtr&)>& early = nullptr);

}  // namespace kova::api::handlers::http
