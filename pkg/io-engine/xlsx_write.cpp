// XLSX output: one sheet of text cells written row by row in libxlsxwriter's constant-memory
// mode into a temporary file, which is then copied to the writer.
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "pkg/io-engine/xlsx.h"

namespace kova::io_engine::detail {
namespace {

constexpr std::size_t kMaxCellChars = 32767;  // a cell holds no more characters than this

// The text cut to the cell limit, at a character boundary.
std::string_view CellText(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so only the first byte of each character is
    // counted.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) continue;
    // The cut falls on the first byte of the character after the limit, so a text of exactly 32767
    // characters comes back whole.
    if (chars++ == kMaxCellChars) return s.substr(0, i);
  }
  return s;
}

errors::error Failure(const char* what, lxw_error rc) {
  return errors::New(fmt::format("xlsx: {}: {}", what, lxw_strerror(rc)));
}

// Errors are sticky: the first failure, even one in the constructor, is kept in err_ and returned
// by later calls. Close comes last, since workbook_close frees the sheet that Row writes to.
class xlsxRowWriter final : public RowWriter {
 public:
  explicit xlsxRowWriter(Writer& w) : out_(w) {
    std::error_code ec;
    dir_ = std::filesystem::temp_directory_path(ec).string();
    if (ec) dir_ = "/tmp";
    std::string pattern = dir_ + "/kova-export-XXXXXX";
    // mkstemp replaces the X's in place, so pattern then holds the real name.
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
      err_ = errors::New("xlsx: could not create a temporary file");
      return;
    }
    // Only the name is needed, as the library opens the file by path.
    close(fd);
    path_ = pattern;
    lxw_workbook_options options{};
    // In this mode cells must arrive in row order, which holds because row_ only grows.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = dir_.data();
    options.use_zip64 = LXW_TRUE;
    book_ = workbook_new_opt(path_.c_str(), &options);
    if (book_) sheet_ = workbook_add_worksheet(book_, "Sheet1");
    if (!book_ || !sheet_) err_ = errors::New("xlsx: could not create the workbook");
  }

  ~xlsxRowWriter() override {
    // book_ is still set here only when Close did not reach workbook_close, which also frees the
    // workbook.
    if (book_) workbook_close(book_);
    if (!path_.empty()) std::remove(path_.c_str());
  }

  errors::error Header(std::span<const std::string> header) override { return Row(header); }

  errors::error Row(std::span<const std::string> cells) override {
    if (err_) return err_;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // A skipped cell still uses up its column: "a", "", "c" fill A and C.
      if (cells[i].empty()) continue;
      // The copy supplies the terminating null that a string_view does not promise.
      std::string text(CellText(cells[i]));
      lxw_error rc = worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(i), text.c_str(), nullptr);
      if (rc != LXW_NO_ERROR) return err_ = Failure("write", rc);
    }
    ++row_;
    return nullptr;
  }

  errors::error Close() override {
    if (err_) return err_;
    lxw_error rc = workbook_close(book_);
    // workbook_close frees the workbook even when it fails, so the pointer is cleared before rc is
    // checked; otherwise the destructor would free it twice.
    book_ = nullptr;
    if (rc != LXW_NO_ERROR) return err_ = Failure("close", rc);
    return err_ = Copy();
  }

 private:
  errors::error Copy() {
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) return errors::New("xlsx: could not read the workbook");
    std::string block(64 * 1024, '\0');
    errors::error err;
    while (!err) {
      std::size_t n = std::fread(block.data(), 1, block.size(), f);
      if (n == 0) break;
      err = out_.Write(std::string_view(block.data(), n));
    }
    if (!err && std::ferror(f)) err = errors::New("xlsx: could not read the workbook");
    std::fclose(f);
    return err;
  }

  Writer& out_;
  std::string dir_;
  std::string path_;
  lxw_workbook* book_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_row_t row_ = 0;
  errors::error err_;
};

}  // namespace

std::unique_ptr<RowWriter> NewXLSXRowWriter(Writer& writer) { return std::make_unique<xlsxRowWriter>(writer); }

}  // namespace kova::io_engine::detail
