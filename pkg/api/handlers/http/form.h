#pragma once
// Multipart forms read from a streamed request body: text fields in memory, the one file the
// caller asks for in a temporary file that is gone once the last holder lets it go, within the
// disk space that the files of every form being read share.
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

#include "pkg/api/handlers/http/aliases.h"
#include "pkg/api/server/http/http.h"
#include "pkg/errors/errors.h"
#include "pkg/transport/http/reader.h"

namespace kova::api::handlers::http {

// Disk space that the files of the forms being read may take together.
class UploadSpace {
 public:
  explicit UploadSpace(std::uint64_t limit) : limit_(limit) {}
  // Takes `bytes` more; false, taking nothing, when that would pass the limit.
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes);
  std::uint64_t InUse() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};
using UploadSpacePtr = std::shared_ptr<UploadSpace>;

// Space held in an UploadSpace for one file, given back when the hold ends.
class SpaceHold {
 public:
  explicit SpaceHold(UploadSpacePtr space = nullptr) : space_(std::move(space)) {}
  ~SpaceHold();
  SpaceHold(SpaceHold&& other) noexcept;
  SpaceHold& operator=(SpaceHold&& other) noexcept;
  // Holds at least `bytes` in all; false when the space has no room for them. Without a space
  // any size fits.
  bool Cover(std::uint64_t bytes);

 private:
  UploadSpacePtr space_;
  std::uint64_t held_ = 0;
};

// The failure of a form whose file would pass the space left for it.
const errors::error& ErrNoUploadSpace();
// True when a form failed because its file would pass the space left for it, or its body passed
// the request's limit.
bool IsFormTooLarge(const errors::error& err);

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
  // The final size once known; before, what the body's declared length leaves for the file when
  // it is the form's last part, or none when the body declared no length.
  std::optional<std::int64_t> ExpectedSize() const;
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
  SpaceHold hold_;
  std::optional<std::int64_t> expected_;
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

// The parts a form may have; each holds memory.
inline constexpr std::size_t kMaxFormParts = 1000;

struct FormOptions {
  // Memory that the text fields may take in all.
  std::uint64_t maxMemory = 0;
  // The file field: its first file goes to disk whatever its size; every other file part is read
  // past, so one form holds one temporary file at most.
  std::string field = "file";
  // Disk space the file takes its share of; none: no bound. A body that declares its length holds
  // that much from the start.
  UploadSpacePtr space;
  // Called as soon as the file begins, while it is still being written.
  std::function<void(const FormFilePtr&)> early;
};

// Reads the request's body as a multipart form. Fails when the body is not a multipart form,
// cannot be read, has more than kMaxFormParts parts, holds text fields over their memory, or its
// file cannot be written or would pass the space left (ErrNoUploadSpace, at once when the
// declared length does not fit).
errors::Result<MultipartForm> ParseMultipartForm(web::Request& r, const FormOptions& options);

}  // namespace kova::api::handlers::http
