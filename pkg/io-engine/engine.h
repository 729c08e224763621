#pragma once
// The file engine: CSV, XLSX and JSON files of exports and imports, and upload recognition.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/io-engine/engine_fwd.h"
#include "pkg/shared/record/record.h"

namespace kova::io_engine {

namespace rec = shared::record;

// Where a file is written: a download, a buffer in tests.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::error Write(std::string_view data) = 0;
};

// Where an upload is read from: at most `size` bytes per call, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<std::size_t> Read(char* data, std::size_t size) = 0;
  // The bytes not read yet when the reader holds them in memory, so that a codec needing them all
  // at once takes them in place; none for a stream.
  virtual std::optional<std::string_view> Held() const { return std::nullopt; }
};

// A reader over bytes held in memory.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(char* data, std::size_t size) override;
  std::optional<std::string_view> Held() const override { return std::string_view(data_).substr(offset_); }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

// A writer that appends to a text.
class StringWriter final : public Writer {
 public:
  errors::error Write(std::string_view data) override {
    text.append(data);
    return nullptr;
  }
  std::string text;
};

// The content types of each format; the first entry names it.
using ContentType = std::vector<std::string>;
const ContentType& ContentTypesCSV();
const ContentType& ContentTypeJSON();
const ContentType& ContentTypeXLSX();

// End of input; the fixed errors are compared by their text (errors::Is).
const errors::error& ErrEOF();
const errors::error& ErrUndefinedType();       // "undefined file type"
const errors::error& ErrTooLarge();            // "http: request too large"
const errors::error& ErrIncompatibleSchema();  // "incompatible header schema"

// One record read from a file: its cells paired with the header's names, in order. CSV and XLSX
// cells are texts; JSON values keep their kinds.
using Record = std::vector<std::pair<std::string, rec::Any>>;

// Rows written one at a time, so that an export never holds its file whole.
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // Writes the header; called once, first.
  virtual errors::error Header(std::span<const std::string> header) = 0;
  // One record; a record shorter than the header is padded with empty cells.
  virtual errors::error Row(std::span<const std::string> cells) = 0;
  // Ends the file; nothing is written after it.
  virtual errors::error Close() = 0;
};

// What a Read gives: the records read so far (the one just read counted, even when it failed
// to pair with the header) and its failure, ErrEOF once no record is left.
struct ReadResult {
  std::int64_t count = 0;
  errors::error err;
};

// A codec for one file, used by one task.
class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  // The next record into `out`. A null reader gives ErrEOF at once. The first call takes its
  // input from `reader`; later calls continue in it.
  virtual ReadResult Read(Reader* reader, Record& out) = 0;
  // A streaming writer of the whole file onto `writer`.
  virtual std::unique_ptr<RowWriter> Stream(Writer& writer) = 0;
  // The header and all records at once.
  errors::error Write(Writer& writer, const std::vector<std::string>& header,
                      const std::vector<std::vector<std::string>>& records);
};
using ReadWriterPtr = std::unique_ptr<ReadWriter>;

// What a detection found.
struct Detected {
  bool allowed = false;
  std::string extension;  // "csv", "txt", "json", "xlsx", "zip", or empty
  std::string type;       // the detected content type
};

// Settings of the readers.
struct Options {
  char csv_delimiter = ',';
  std::int64_t file_max_size_mb = 30;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // The content type of a download: "csv", "json", "xlsx"; else "application/unknown".
  virtual std::string ContentType(std::string_view extension) const = 0;
  // Recognises the first bytes (at most 3072 are looked at); allowed is true with no types given
  // or when the detected type is one of them, parameters ignored.
  virtual errors::Result<Detected> DetectMIME(std::string_view bytes, std::span<const std::string> allowed) const = 0;
  // The leading bytes of an input, up to `limit`; a shorter input is returned as it went.
  virtual errors::Result<std::string> ReadAt(Reader& reader, std::size_t limit) const = 0;
  // Copies at most `size` more bytes after `first`; the count copied and a reader over the whole.
  virtual errors::Result<std::pair<std::int64_t, std::unique_ptr<Reader>>> ReadFull(std::string first, Reader& reader,
                                                                                    std::int64_t size) const = 0;
  // A new codec: "csv" or "txt", "json", "xlsx" or "zip"; else ErrUndefinedType.
  virtual errors::Result<ReadWriterPtr> ReadWriter(std::string_view extension) const = 0;
};

EnginePtr NewEngine(Options options = {});

// The codecs themselves.
ReadWriterPtr NewCSV(char delimiter);
ReadWriterPtr NewJSON();
ReadWriterPtr NewXLSX(std::int64_t max_size_mb);

}  // namespace kova::io_engine
