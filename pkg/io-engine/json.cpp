// JSON files: an array of objects keyed by the column names, read one object at a time.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <deque>
#include <optional>

#include "pkg/io-engine/buffer.h"

namespace kova::io_engine {
namespace {

// Size of the output buffer, which gathers the many small pieces of a row into larger writes.
constexpr std::size_t kBufferSize = 64 * 1024;

// A JSON string as the standard encoder writes it, "<", ">", "&", U+2028 and U+2029 escaped.
void AppendString(detail::BufferedWriter& out, std::string_view s) {
  // Bytes that need no escape are copied in runs: `plain` is the start of the run not yet written,
  // and `flush` writes it up to the current byte. For "a<b" that gives "a", then the escape, then
  // "b" after the loop.
  static constexpr char kHex[] = "0123456789abcdef";
  out.Append('"');
  std::size_t plain = 0;
  auto flush = [&](std::size_t i) {
    if (i > plain) out.Append(s.substr(plain, i - plain));
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    char u[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    if (c == '"') {
      esc = "\\\"";
    } else if (c == '\\') {
      esc = "\\\\";
    } else if (c == '\n') {
      esc = "\\n";
    } else if (c == '\r') {
      esc = "\\r";
    } else if (c == '\t') {
      esc = "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      u[4] = kHex[c >> 4];
      u[5] = kHex[c & 0xf];
      esc = u;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The two extra bytes are skipped
      // here and the loop steps over the last, so the next run starts behind the whole character.
      flush(i);
      out.Append(static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029");
      i += 2;
      plain = i + 1;
      continue;
    }
    if (!esc) continue;
    flush(i);
    out.Append(esc);
    plain = i + 1;
  }
  flush(s.size());
  out.Append('"');
}

// Expects Header once, then the rows, then Close. Commas and line breaks are written before a row,
// not after it, so no row needs to know whether another follows.
class jsonRowWriter final : public RowWriter {
 public:
  explicit jsonRowWriter(Writer& w) : out_(w, kBufferSize) {}

  errors::error Header(std::span<const std::string> header) override {
    // Kept as a copy, because every row repeats the column names as its keys.
    header_.assign(header.begin(), header.end());
    out_.Append('[');
    return out_.err();
  }
  errors::error Row(std::span<const std::string> cells) override {
    out_.Append(rows_ == 0 ? "\n {" : ",\n {");
    ++rows_;
    // Goes by the header, not by the cells: a missing cell becomes an empty string, and cells
    // beyond the header are not written.
    for (std::size_t i = 0; i < header_.size(); ++i) {
      out_.Append(i == 0 ? "\n  " : ",\n  ");
      AppendString(out_, header_[i]);
      out_.Append(": ");
      AppendString(out_, i < cells.size() ? std::string_view(cells[i]) : std::string_view());
    }
    out_.Append(header_.empty() ? "}" : "\n }");
    return out_.err();
  }
  errors::error Close() override {
    out_.Append(rows_ == 0 ? "]\n" : "\n]\n");
    // The last bytes leave the buffer here, so a failure of the writer may first appear in this
    // result.
    return out_.Flush();
  }

 private:
  detail::BufferedWriter out_;
  std::vector<std::string> header_;
  std::size_t rows_ = 0;
};

// Builds records from the parser's events: the top-level array's objects, or the one top-level
// object, each handed over as soon as it closes, so that the document is never held whole.
class RecordBuilder {
 public:
  // The parser asks its handler for these limits; -1 becomes the largest size, so they never stop
  // a document.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit RecordBuilder(bool list) : list_(list) {}

  // The records closed so far and the failure of the document's shape, if any.
  std::deque<Record> ready;
  // Kept beside the parser's error code, which can't carry this text; Feed prefers it when both
  // are set.
  errors::error shape;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code& ec) {
    // The first "[" of a list opens the document and gets no frame. A later one with an empty
    // stack is a list where a record should be, as in [[{"a":"1"}]], and is refused; deeper ones
    // are values.
    if (list_ && !listed_) {
      listed_ = true;
      return true;
    }
    if (stack_.empty()) return Refuse(ec);
    stack_.push_back({false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (stack_.empty()) return true;  // the list of records
    auto frame = std::move(stack_.back());
    stack_.pop_back();
    return Put(rec::Any::Array(std::move(frame.items)));
  }
  bool on_object_begin(boost::system::error_code& ec) {
    // With an empty stack this object is a record: in a list it may come any number of times once
    // the list is open, otherwise only once.
    if (stack_.empty() && (list_ ? !listed_ : opened_)) return Refuse(ec);
    opened_ = true;
    stack_.push_back({true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    auto frame = std::move(stack_.back());
    stack_.pop_back();
    // With frames left, the closed object is a value of its parent; with none it is a complete
    // record. Members keep their order in the document, and a repeated key stays in the record
    // twice.
    if (!stack_.empty()) return Put(rec::Any::Object(std::move(frame.members)));
    Record record;
    record.reserve(frame.members.size());
    for (auto& m : frame.members) record.emplace_back(std::move(m.key), std::move(m.value));
    ready.push_back(std::move(record));
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    // A key cut by the end of a block arrives in parts, of which this is the last. Keys and
    // strings can share `text_`, as one is finished before the next begins.
    text_.append(s.data(), s.size());
    stack_.back().key = std::move(text_);
    // A string that was moved from has no specified content, so it is cleared before the next text
    // is appended.
    text_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    return Scalar(rec::Any(std::move(value)), ec);
  }
  // Parts of a number can be ignored, since the parser hands over the finished value by itself.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code& ec) {
    return Scalar(rec::Any(i), ec);
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code& ec) {
    return Scalar(rec::Any(u), ec);
  }
  bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) { return Scalar(rec::Any(d), ec); }
  bool on_bool(bool b, boost::system::error_code& ec) { return Scalar(rec::Any(b), ec); }
  bool on_null(boost::system::error_code& ec) { return Scalar(rec::Any(), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // An open list or object. `object` tells which of `items` and `members` is filled, and `key`
  // waits for its value.
  struct Frame {
    bool object;
    std::vector<rec::Any> items;
    std::vector<rec::Any::Member> members;
    std::string key;
  };

  bool Scalar(rec::Any value, boost::system::error_code& ec) {
    // A plain value outside any object, such as the document 7 or the 2 in [{"a":"1"},2], is no
    // record.
    if (stack_.empty()) return Refuse(ec);
    return Put(std::move(value));
  }
  bool Put(rec::Any value) {
    // Needs an open frame; callers check the stack first.
    auto& frame = stack_.back();
    if (frame.object) {
      frame.members.push_back({std::move(frame.key), std::move(value)});
      frame.key.clear();
    } else {
      frame.items.push_back(std::move(value));
    }
    return true;
  }
  bool Refuse(boost::system::error_code& ec) {
    shape = errors::New("json: cannot unmarshal a non-object into a record");
    // Boost.JSON requires a handler that returns false to set an error code.
    ec = boost::json::error::syntax;
    return false;
  }

  bool list_;            // the document starts with "[": a list of records
  bool listed_ = false;  // the list has opened
  bool opened_ = false;  // an object has opened
  std::vector<Frame> stack_;
  std::string text_;
};

class jsonReadWriter final : public ReadWriter {
 public:
  // Feeds blocks until a record is ready, the input ends or something fails. Ready records go out
  // before a failure found in the same block, and the failure is kept, so later calls return it
  // again without reading on. The count covers the records given out.
  ReadResult Read(Reader* reader, Record& out) override {
    while (!failed_ && (!parser_ || parser_->handler().ready.empty()) && !ended_) failed_ = Feed(reader);
    if (parser_ && !parser_->handler().ready.empty()) {
      out = std::move(parser_->handler().ready.front());
      parser_->handler().ready.pop_front();
      ++count_;
      return {count_, nullptr};
    }
    return {count_, failed_ ? failed_ : ErrEOF()};
  }

  std::unique_ptr<RowWriter> Stream(Writer& writer) override { return std::make_unique<jsonRowWriter>(writer); }

 private:
  // Parses the next block of input; the failure, if any.
  errors::error Feed(Reader* reader) {
    if (!reader) return ErrEOF();
    auto n = reader->Read(block_, sizeof block_);
    if (!n) return n.err();
    if (!parser_) {
      // Input without a single byte is a normal end; given to the parser it would be an incomplete
      // document.
      if (*n == 0) return ErrEOF();
      // The parser is made only now because the handler must know from the first byte whether to
      // expect a list.
      parser_.emplace(boost::json::parse_options{}, block_[0] == '[');
    }
    boost::system::error_code ec;
    // A read of zero bytes tells the parser that nothing follows, which turns an unfinished
    // document into an error.
    std::size_t used = parser_->write_some(*n > 0, block_, *n, ec);
    // The parser stops after a complete document; bytes left over, like the second object in
    // {"a":"1"} {"b":"2"}, are a failure.
    if (!ec && used < *n) ec = boost::json::error::extra_data;
    if (ec) return parser_->handler().shape ? parser_->handler().shape : errors::New(ec.message());
    ended_ = *n == 0;
    return nullptr;
  }

  // The parser before the block: it tells a suspended parse by a pointer equal to its own address,
  // which the end of a full block placed right before it would be.
  std::optional<boost::json::basic_parser<RecordBuilder>> parser_;
  // Also bounds the queue of finished records: a block holds about 1092 records of the 15 bytes
  // ,{"userId":"7"} takes.
  char block_[16 * 1024];
  bool ended_ = false;
  errors::error failed_;
  std::int64_t count_ = 0;
};

}  // namespace

// A codec reads one document, as nothing resets its parser, count or failure.
ReadWriterPtr NewJSON() { return std::make_unique<jsonReadWriter>(); }

}  // namespace kova::io_engine
