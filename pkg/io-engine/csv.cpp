// CSV files: comma-separated with CR LF on output; read with the configured delimiter.
#include <fmt/format.h>

#include "pkg/io-engine/buffer.h"
#include "pkg/io-engine/record.h"

namespace kova::io_engine {
namespace {

// Serves as the block size for writing and for reading; a longer record simply spans several
// blocks.
constexpr std::size_t kBufferSize = 4096;

// The empty test must precede front(). The comma is fixed here because output is comma-separated
// whatever delimiter the reader uses.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.front() == ' ' || field.front() == '\t') return true;
  return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Quotes inside a quoted field are doubled, so a"b is written as "a""b".
void AppendField(detail::BufferedWriter& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out.Append(field);
    return;
  }
  out.Append('"');
  for (char c : field) {
    if (c == '"') out.Append('"');
    out.Append(c);
  }
  out.Append('"');
}

class csvRowWriter final : public RowWriter {
 public:
  explicit csvRowWriter(Writer& w) : out_(w, kBufferSize) {}

  errors::error Header(std::span<const std::string> header) override {
    width_ = header.size();
    return Line(header);
  }
  errors::error Row(std::span<const std::string> cells) override { return Line(cells); }
  // Sends the last partial block; without this call, up to a block of finished rows would never
  // reach the writer.
  errors::error Close() override { return out_.Flush(); }

 private:
  // Pads to the header's width: with four columns, the cells a and b become a,b,, and a longer row
  // is written whole. Because output is buffered, a write failure may only show at a later row or
  // in Close.
  errors::error Line(std::span<const std::string> cells) {
    std::size_t n = std::max(width_, cells.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out_.Append(',');
      if (i < cells.size()) AppendField(out_, cells[i]);
    }
    out_.Append("\r\n");
    return out_.err();
  }

  detail::BufferedWriter out_;
  std::size_t width_ = 0;
};

// An RFC 4180 reader with a chosen delimiter; blank lines are skipped.
class csvParser {
 public:
  csvParser(Reader* in, char delimiter) : in_(in, kBufferSize), delimiter_(delimiter) {}

  // The next record's fields; false at the end or on a failure (then err() is set).
  bool Next(std::vector<std::string>& fields) {
    fields.clear();
    int c;
    // Also swallows the rest of any run of line ends before a record; only LF advances the line
    // number.
    while ((c = in_.Peek()) == '\n' || c == '\r') {
      in_.Get();
      if (c == '\n') ++line_;
    }
    // Peek gives -1 both at the end and on a failed read, so the error has to be looked at first.
    if (in_.err()) return Fail(in_.err());
    if (c < 0) return false;
    ++line_;
    while (true) {
      std::string field;
      bool last = false;
      if (!Field(field, last)) return false;
      fields.push_back(std::move(field));
      if (last) return true;
    }
  }
  const errors::error& err() const { return err_; }
  int line() const { return line_; }

 private:
  bool Fail(errors::error err) {
    err_ = std::move(err);
    return false;
  }
  bool Syntax(std::string_view what) {
    return Fail(errors::New(fmt::format("parse error on line {}: {}", line_, what)));
  }

  // One field; `last` when the record ends after it.
  bool Field(std::string& field, bool& last) {
    // A quote opens a quoted field only as the first character. A delimiter ends the field but not
    // the record, so "a," at the end of input yields two fields, the second empty.
    int c = in_.Get();
    if (c == '"') return Quoted(field, last);
    while (true) {
      if (c < 0) {
        if (in_.err()) return Fail(in_.err());
        last = true;
        return true;
      }
      if (c == delimiter_) return true;
      if (c == '\n') {
        last = true;
        return true;
      }
      // CR ends the record only with LF behind it; a lone CR inside an unquoted field is kept as
      // data.
      if (c == '\r' && in_.Peek() == '\n') {
        in_.Get();
        last = true;
        return true;
      }
      if (c == '"') return Syntax("bare \" in non-quoted-field");
      field.push_back(static_cast<char>(c));
      c = in_.Get();
    }
  }

  bool Quoted(std::string& field, bool& last) {
    while (true) {
      int c = in_.Get();
      if (c < 0) {
        if (in_.err()) return Fail(in_.err());
        return Syntax("extraneous or missing \" in quoted-field");
      }
      // Line breaks are data here but still count, so after a multi-line record line() gives the
      // line where it ended.
      if (c == '\n') ++line_;
      if (c != '"') {
        field.push_back(static_cast<char>(c));
        continue;
      }
      // The character after a quote decides its meaning: another quote is an escaped one, while a
      // delimiter, line end or end of input closes the field. Anything else, as in "a"b, is a
      // syntax error.
      int next = in_.Peek();
      if (next == '"') {
        in_.Get();
        field.push_back('"');
        continue;
      }
      if (next == delimiter_) {
        in_.Get();
        return true;
      }
      if (next < 0 || next == '\n') {
        in_.Get();
        last = true;
        // A failed read also peeks as -1, so it is told apart from a true end here and reported
        // through Fail.
        return !in_.err() || Fail(in_.err());
      }
      if (next == '\r') {
        in_.Get();
        if (in_.Peek() == '\n') in_.Get();
        last = true;
        return true;
      }
      return Syntax("extraneous or missing \" in quoted-field");
    }
  }

  detail::BufferedReader in_;
  char delimiter_;
  int line_ = 0;
  errors::error err_;
};

class csvReadWriter final : public ReadWriter {
 public:
  explicit csvReadWriter(char delimiter) : delimiter_(delimiter) {}

  ReadResult Read(Reader* reader, Record& out) override {
    // The first record becomes the header. The parser keeps this first reader, which must
    // therefore stay alive; readers passed later are ignored. An empty input, or a header that
    // cannot be parsed, is kept in done_ and returned by each later call.
    if (!started_) {
      started_ = true;
      parser_ = std::make_unique<csvParser>(reader, delimiter_);
      if (!parser_->Next(header_)) done_ = parser_->err() ? parser_->err() : ErrEOF();
    }
    if (done_) return {count_, done_};
    std::vector<std::string> fields;
    if (!parser_->Next(fields)) {
      if (parser_->err()) return {count_, parser_->err()};
      done_ = ErrEOF();
      return {count_, done_};
    }
    // Short and long records are both refused, so Pair receives exactly one cell per header name.
    if (fields.size() != header_.size()) {
      return {count_, errors::New(fmt::format("record on line {}: wrong number of fields", parser_->line()))};
    }
    ++count_;
    return {count_, detail::Pair(header_, fields, out)};
  }

  std::unique_ptr<RowWriter> Stream(Writer& writer) override { return std::make_unique<csvRowWriter>(writer); }

 private:
  char delimiter_;
  bool started_ = false;
  std::unique_ptr<csvParser> parser_;
  std::vector<std::string> header_;
  std::int64_t count_ = 0;
  errors::error done_;
};

}  // namespace

// A zero delimiter means the comma.
ReadWriterPtr NewCSV(char delimiter) { return std::make_unique<csvReadWriter>(delimiter ? delimiter : ','); }

}  // namespace kova::io_engine
