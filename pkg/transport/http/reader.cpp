/*
 * Implements pull-style byte sources over a string, a stdio file and a sequence of other sources,
 * with a loop that drains a source into one string. A source keeps its own position, so a read
 * goes on where the previous one stopped and there is no way back. A count of zero is the end
 * mark, while failures come back as the error of the Result.
 */
#include "pkg/transport/http/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kova::transport::http {
namespace {

class stringReader final : public Reader {
 public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // at_ never passes the size of data_, so the subtraction cannot wrap. Ten bytes read with a
    // size of 4 come out as 4, 4, 2 and then 0, which is the end mark.
    const std::size_t n = std::min(size, data_.size() - at_);
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

class fileReader final : public Reader {
 public:
  fileReader(std::FILE* f, std::string path) : file_(f), path_(std::move(path)) {}
  // The reader owns the open file. Copying is deleted below because two copies would close the
  // same handle twice.
  ~fileReader() override { std::fclose(file_); }
  fileReader(const fileReader&) = delete;
  fileReader& operator=(const fileReader&) = delete;

  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    const std::size_t n = std::fread(buf, 1, size, file_);
    // fread gives 0 both at the end and on failure, and only ferror tells them apart. A short
    // count is returned as data even when the error flag is set.
    if (n == 0 && std::ferror(file_)) {
      const std::error_code code(errno, std::generic_category());
      return errors::System(fmt::format("read {}", path_), code);
    }
    return n;
  }

 private:
  std::FILE* file_;
  std::string path_;
};

class concatReader final : public Reader {
 public:
  explicit concatReader(std::vector<ReaderPtr> parts) : parts_(std::move(parts)) {}
  errors::Result<std::size_t> Read(char* buf, std::size_t size) override {
    while (at_ < parts_.size()) {
      auto n = parts_[at_]->Read(buf, size);
      // Data and errors go straight to the caller. A zero from one part must not, since it would
      // look like the end of the whole sequence, so the loop moves to the next part within the
      // same call. For that reason size must be above zero.
      if (!n || *n > 0) return n;
      ++at_;
    }
    return std::size_t{0};
  }

 private:
  std::vector<ReaderPtr> parts_;
  std::size_t at_ = 0;
};

}  // namespace

ReaderPtr StringReader(std::string data) { return std::make_shared<stringReader>(std::move(data)); }

errors::Result<ReaderPtr> OpenFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const std::error_code code(errno, std::generic_category());
    return errors::System(fmt::format("open {}", path), code);
  }
  return ReaderPtr(std::make_shared<fileReader>(f, path));
}

ReaderPtr Concat(std::vector<ReaderPtr> parts) { return std::make_shared<concatReader>(std::move(parts)); }

errors::Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return n.err();
    // Only the end mark finishes the loop; a short read does not. On an error the bytes gathered
    // so far are dropped.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace kova::transport::http
