/*
 * Implements the engine behind uploads and downloads, along with the in-memory reader, the fixed
 * errors and the helpers the codecs share. An upload can pass through it in steps: ReadAt takes
 * the leading bytes, DetectMIME classifies them, ReadFull joins them to the rest, and ReadWriter
 * picks a codec by extension. The bytes ReadAt consumed are gone from the stream, so they must be
 * handed to ReadFull as `first`. The engine itself holds only its options; reading state lives in
 * the codecs and readers.
 */
#include "pkg/io-engine/engine.h"

#include <algorithm>
#include <cstring>

#include "pkg/io-engine/detect.h"
#include "pkg/io-engine/record.h"

namespace kova::io_engine {
namespace {

// Cuts parameters off, so "text/plain; charset=utf-8" and "text/plain" compare equal. Letter case
// is left as it is.
std::string_view BaseType(std::string_view type) {
  auto semi = type.find(';');
  if (semi != std::string_view::npos) type = type.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

class engine final : public Engine {
 public:
  explicit engine(Options options) : options_(options) {}

  std::string ContentType(std::string_view extension) const override {
    if (extension == "csv") return ContentTypesCSV().front();
    if (extension == "json") return ContentTypeJSON().front();
    if (extension == "xlsx") return ContentTypeXLSX().front();
    return "application/unknown";
  }

  errors::Result<Detected> DetectMIME(std::string_view bytes, std::span<const std::string> allowed) const override {
    auto found = detail::Detect(bytes.substr(0, std::min<std::size_t>(bytes.size(), detail::kSniffLimit)));
    if (found.type.empty()) return ErrUndefinedType();
    // A type outside the list is no error: the result comes back with allowed false, and the
    // caller must check it.
    found.allowed = allowed.empty() || std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
                      return BaseType(a) == BaseType(found.type);
                    });
    return found;
  }

  errors::Result<std::string> ReadAt(Reader& reader, std::size_t limit) const override {
    std::string out(limit, '\0');
    std::size_t got = 0;
    // A reader may return less than asked, so reading goes on until the limit is reached or a read
    // gives 0.
    while (got < limit) {
      auto n = reader.Read(out.data() + got, limit - got);
      if (!n) return n.err();
      if (*n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

  errors::Result<std::pair<std::int64_t, std::unique_ptr<Reader>>> ReadFull(std::string first, Reader& reader,
                                                                            std::int64_t size) const override {
    std::string buf = std::move(first);
    std::size_t head = buf.size();
    // Reserves a tenth of the stated size, 100 bytes for 1000, and lets the buffer grow with what
    // really arrives. A negative size counts as 0.
    buf.reserve(head + static_cast<std::size_t>(std::max<std::int64_t>(size / 10, 0)));
    auto left = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
    char block[32 * 1024];
    while (left > 0) {
      // Never asks for more than is left, so anything beyond `size` stays unread in the reader.
      auto n = reader.Read(block, std::min(left, sizeof block));
      if (!n) {
        // The size-limit failure is recognised by its text and passed on as the shared error.
        if (errors::Text(n.err()) == errors::Text(ErrTooLarge())) return ErrTooLarge();
        return n.err();
      }
      if (*n == 0) break;
      buf.append(block, *n);
      left -= *n;
    }
    // Leaves out the bytes of `first`, although the returned reader starts with them.
    auto copied = static_cast<std::int64_t>(buf.size() - head);
    return std::make_pair(copied, std::unique_ptr<Reader>(std::make_unique<BytesReader>(std::move(buf))));
  }

  errors::Result<ReadWriterPtr> ReadWriter(std::string_view extension) const override {
    // These pairs match what detection reports: a one-column CSV is seen as "txt", and a workbook
    // whose "xl/" entry lies outside the sample as "zip". Each call makes a new codec, because a
    // codec keeps its place in one file.
    if (extension == "csv" || extension == "txt") return NewCSV(options_.csv_delimiter);
    if (extension == "json") return NewJSON();
    if (extension == "xlsx" || extension == "zip") return NewXLSX(options_.file_max_size_mb);
    return ErrUndefinedType();
  }

 private:
  Options options_;
};

}  // namespace

errors::Result<std::size_t> BytesReader::Read(char* data, std::size_t size) {
  // The offset never passes the end, so an exhausted reader copies nothing and returns 0, the end
  // mark.
  std::size_t n = std::min(size, data_.size() - offset_);
  std::memcpy(data, data_.data() + offset_, n);
  offset_ += n;
  return n;
}

// The first entry must stay first, as ContentType() answers with it. The plain text types are
// listed because detection gives them to a CSV with a single column.
const ContentType& ContentTypesCSV() {
  static const ContentType t{"text/csv", "text/plain", "text/plain; charset=utf-8"};
  return t;
}
const ContentType& ContentTypeJSON() {
  static const ContentType t{"application/json"};
  return t;
}
const ContentType& ContentTypeXLSX() {
  static const ContentType t{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/xlsx",
                             "application/zip"};
  return t;
}

// Built on first use and then shared, so the returned reference stays valid.
const errors::error& ErrEOF() {
  static const errors::error e = errors::New("EOF");
  return e;
}
const errors::error& ErrUndefinedType() {
  static const errors::error e = errors::New("undefined file type");
  return e;
}
const errors::error& ErrTooLarge() {
  static const errors::error e = errors::New("http: request too large");
  return e;
}
const errors::error& ErrIncompatibleSchema() {
  static const errors::error e = errors::New("incompatible header schema");
  return e;
}

errors::error ReadWriter::Write(Writer& writer, const std::vector<std::string>& header,
                                const std::vector<std::vector<std::string>>& records) {
  // Stops at the first failure without calling Close, so rows still buffered by the codec may not
  // have been written.
  auto out = Stream(writer);
  if (auto err = out->Header(header)) return err;
  for (const auto& r : records) {
    if (auto err = out->Row(r)) return err;
  }
  return out->Close();
}

EnginePtr NewEngine(Options options) { return std::make_shared<engine>(options); }

namespace detail {

// Pairs by position. Two cells under three names give two pairs and the third name is left out;
// more cells than names is an error with `out` left empty. The texts are moved out of `cells`, so
// the caller must not use them afterwards.
errors::error Pair(const std::vector<std::string>& header, std::vector<std::string>& cells, Record& out) {
  out.clear();
  if (cells.size() > header.size()) return ErrIncompatibleSchema();
  out.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) out.emplace_back(header[i], rec::Any(std::move(cells[i])));
  return nullptr;
}

}  // namespace detail
}  // namespace kova::io_engine
