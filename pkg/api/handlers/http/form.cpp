/*
 * Reads a multipart body piece by piece and pushes it through a parser whose callbacks sort the
 * parts: text goes to memory, the first file of the wanted field to an unlinked temporary file.
 * Readers may follow that file from other threads while it grows, woken through its condition
 * variable. Disk use is charged to a shared budget by a hold that moves from the form into the
 * file. However the parsing ends, the file is marked whole or failed last, which releases the
 * waiting readers.
 */
#include "pkg/api/handlers/http/form.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pkg/transport/http/multipart_parse.h"

namespace kova::api::handlers::http {

namespace th = transport::http;

namespace {

constexpr std::size_t kPiece = 256 * 1024;

// Must run straight after the failed call: errno is copied before the message string is built,
// since an allocation may change it.
errors::error SystemError(std::string_view what) {
  const std::error_code code(errno, std::generic_category());
  return errors::Wrap(errors::System(std::string(what), code));
}

// The body's declared length, if any.
std::optional<std::uint64_t> DeclaredLength(const web::Request& r) {
  auto text = r.headers.Get("Content-Length");
  if (text.empty()) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool UploadSpace::Take(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Written as a subtraction because used_ + bytes could wrap around. used_ never exceeds limit_,
  // so the difference cannot go below zero. With a limit of 100 and 60 used, 40 fits and 41 does
  // not.
  if (bytes > limit_ - used_) return false;
  used_ += bytes;
  return true;
}

void UploadSpace::Give(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(bytes, used_);
}

std::uint64_t UploadSpace::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

SpaceHold::~SpaceHold() {
  if (space_) space_->Give(held_);
}

// The source is left without a space and with nothing held, so the same bytes are not given back
// twice.
SpaceHold::SpaceHold(SpaceHold&& other) noexcept
    : space_(std::exchange(other.space_, nullptr)), held_(std::exchange(other.held_, 0)) {}

SpaceHold& SpaceHold::operator=(SpaceHold&& other) noexcept {
  if (this != &other) {
    if (space_) space_->Give(held_);
    space_ = std::exchange(other.space_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool SpaceHold::Cover(std::uint64_t bytes) {
  // bytes is a total, not an increment: holding 100, Cover(150) takes 50 more and Cover(80)
  // changes nothing. A hold never shrinks before it ends.
  if (!space_ || bytes <= held_) return true;
  if (!space_->Take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

const errors::error& ErrNoUploadSpace() {
  static const errors::error e = errors::New("multipart: no space left for the uploaded file");
  return e;
}

bool IsFormTooLarge(const errors::error& err) {
  // The failure may arrive wrapped in a coded error, so the comparison is made with the error
  // underneath.
  auto coded = errors::AsError(err);
  const auto& inner = coded ? coded->underlying() : err;
  return inner == ErrNoUploadSpace() || web::IsTooLarge(inner);
}

// Reads a form file from its start with an offset of its own, waiting for what is not written yet.
class formFileReader final : public th::Reader {
 public:
  formFileReader(std::shared_ptr<const FormFile> file, int fd) : file_(std::move(file)), fd_(fd) {}

  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    auto written = file_->WaitPast(offset_);
    if (!written) return written.err();
    // WaitPast returns without new bytes only when the file is whole, so zero here is the real end
    // and not a pause in the upload.
    if (*written <= offset_) return std::size_t{0};
    size = std::min(size, static_cast<std::size_t>(*written - offset_));
    for (;;) {
      // pread leaves the descriptor's own position alone, so several readers and the writer can
      // share one descriptor.
      auto n = ::pread(fd_, buf, size, static_cast<off_t>(offset_));
      if (n >= 0) {
        offset_ += n;
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) return SystemError("read uploaded file");
    }
  }

 private:
  std::shared_ptr<const FormFile> file_;  // keeps the file open
  int fd_;
  std::int64_t offset_ = 0;
};

// What fills a form file while the body is read.
struct FormWriter {
  static void End(FormFile& file, errors::error failure) { file.End(std::move(failure)); }

  static errors::Result<std::shared_ptr<FormFile>> New(std::string fileName, SpaceHold hold,
                                                       std::optional<std::int64_t> expected) {
    auto file = std::make_shared<FormFile>(std::move(fileName));
    file->hold_ = std::move(hold);
    file->expected_ = expected;
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // mkostemp replaces the X characters in this string in place, and the result is also the name
    // to unlink.
    std::string path = (ec ? std::filesystem::path("/tmp") : dir) / "kova-upload-XXXXXX";
    file->fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (file->fd_ < 0) return SystemError("create temporary file");
    ::unlink(path.c_str());
    // The name is already removed; the data lives until the descriptor is closed in the
    // destructor, even if the process dies.
    return file;
  }

  static errors::error Append(FormFile& file, std::string_view data) {
    // Space is secured before any byte is written, so a refused piece leaves the file as it was. A
    // hold that already covers the declared length takes nothing more here.
    if (!file.hold_.Cover(static_cast<std::uint64_t>(file.Size()) + data.size())) return ErrNoUploadSpace();
    while (!data.empty()) {
      auto n = ::write(file.fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SystemError("write temporary file");
      data.remove_prefix(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(file.mu_);
        // Size grows only after the bytes are on file, and readers never go past it, so they
        // cannot see a gap.
        file.size_ += n;
      }
      file.grown_.notify_all();
    }
    return nullptr;
  }
};

FormFile::FormFile(std::string fileName) : fileName_(std::move(fileName)) {}

FormFile::~FormFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t FormFile::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::optional<std::int64_t> FormFile::FinalSize() const {
  std::lock_guard lock(mu_);
  if (state_ != State::Whole) return std::nullopt;
  return size_;
}

std::optional<std::int64_t> FormFile::ExpectedSize() const {
  std::lock_guard lock(mu_);
  if (state_ == State::Whole) return size_;
  if (!expected_) return std::nullopt;
  // The expectation is an estimate made when the part began, so it is never reported below what
  // has already arrived.
  return std::max(*expected_, size_);
}

errors::Result<std::int64_t> FormFile::WaitPast(std::int64_t offset) const {
  std::unique_lock lock(mu_);
  grown_.wait(lock, [&] { return size_ > offset || state_ != State::Writing; });
  // Failure wins over bytes not yet read, so a reader that lags behind gets the error and not the
  // rest of a broken file.
  if (state_ == State::Failed) return failure_;
  return size_;
}

void FormFile::End(errors::error failure) {
  {
    std::lock_guard lock(mu_);
    // The first ending counts; a later call cannot turn a failed file whole or the reverse.
    if (state_ != State::Writing) return;
    state_ = failure ? State::Failed : State::Whole;
    failure_ = std::move(failure);
  }
  grown_.notify_all();
}

errors::Result<th::ReaderPtr> FormFile::Open() const {
  // The reader shares the file, so the file stays open while it is read.
  return th::ReaderPtr(std::make_shared<formFileReader>(shared_from_this(), fd_));
}

errors::Result<FormFilePtr> MultipartForm::File(const std::string& field) const {
  auto it = files.find(field);
  if (it == files.end() || it->second.empty()) return errors::Wrap(errors::New("http: no such file"));
  return it->second.front();
}

namespace {

// Reads the form; the file it makes is added to `made`.
errors::Result<MultipartForm> ReadForm(web::Request& r, const FormOptions& o,
                                       std::vector<std::shared_ptr<FormFile>>& made) {
  auto boundary = th::BoundaryOf(r.headers.Get("Content-Type"));
  if (!boundary) return errors::Wrap(boundary.err());
  const auto declared = DeclaredLength(r);
  SpaceHold hold(o.space);
  if (declared && !hold.Cover(*declared)) return errors::Wrap(ErrNoUploadSpace());
  MultipartForm form;
  std::shared_ptr<FormFile> file;
  std::string* value = nullptr;
  std::uint64_t held = 0;
  std::size_t parts = 0;
  std::optional<th::MultipartParser> parser;
  // What the declared length leaves for a part that begins here and is the last.
  auto expected = [&]() -> std::optional<std::int64_t> {
    // The closing boundary is not file data. With 1000 bytes declared, 150 consumed and a closing
    // of 10, the file is expected to have 840.
    const auto used = parser->Consumed() + parser->ClosingSize();
    if (!declared || *declared < used) return std::nullopt;
    return static_cast<std::int64_t>(*declared - used);
  };
  auto begin = [&](const th::PartHeader& h) -> errors::error {
    file.reset();
    value = nullptr;
    if (++parts > kMaxFormParts) return errors::Wrap(errors::New("multipart: too many parts"));
    if (!h.isFile) {
      auto& values = form.values[h.name];
      // The pointer into the vector stays valid because no other value is added before this part's
      // end clears it.
      value = &values.emplace_back();
      return nullptr;
    }
    // Leaving both file and value null makes the data callback drop this part's bytes.
    if (h.name != o.field || !made.empty()) return nullptr;
    // The hold moves into the file here, so the space stays taken until the last holder drops the
    // file. A second file never reaches this line, because made is then no longer empty.
    auto started = FormWriter::New(h.fileName, std::move(hold), expected());
    if (!started) return started.err();
    file = *started;
    made.push_back(file);
    form.files[h.name].push_back(file);
    if (o.early) o.early(file);
    return nullptr;
  };
  auto data = [&](std::string_view bytes) -> errors::error {
    if (file) return FormWriter::Append(*file, bytes);
    if (!value) return nullptr;
    held += bytes.size();
    if (held > o.maxMemory) return errors::Wrap(errors::New("multipart: message too large"));
    value->append(bytes);
    return nullptr;
  };
  auto end = [&]() -> errors::error {
    file.reset();
    value = nullptr;
    return nullptr;
  };
  // The parser is an optional because the callbacks it is built from refer to it themselves.
  parser.emplace(*boundary, th::MultipartParser::Handler{begin, data, end});
  std::string piece(kPiece, '\0');
  for (;;) {
    auto n = r.ReadSome(piece.data(), piece.size());
    if (!n) return errors::Wrap(n.err());
    if (*n == 0) break;
    if (auto err = parser->Feed(std::string_view(piece.data(), *n))) return errors::Wrap(err);
  }
  // The body ending is not enough: a form cut off before its closing boundary fails here.
  if (auto err = parser->Finish()) return errors::Wrap(err);
  return form;
}

}  // namespace

errors::Result<MultipartForm> ParseMultipartForm(web::Request& r, const FormOptions& options) {
  std::vector<std::shared_ptr<FormFile>> made;
  // Whatever ends the reading, the readers of every file learn how it ended.
  struct Ender {
    std::vector<std::shared_ptr<FormFile>>& files;
    errors::error failure = errors::New("multipart: the form was not read whole");
    ~Ender() {
      for (auto& f : files) FormWriter::End(*f, failure);
    }
  } ender{made};
  auto form = ReadForm(r, options, made);
  // Until this line the failure is the default one, so readers are released with an error even if
  // an exception leaves ReadForm.
  ender.failure = form ? nullptr : form.err();
  return form;
}

}  // namespace kova::api::handlers::http
