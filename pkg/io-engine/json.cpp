// JSON files: an array of objects keyed by the column names.
#include <boost/json.hpp>

#include "pkg/io-engine/buffer.h"

namespace kova::io_engine {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// A JSON string as the standard encoder writes it, "<", ">", "&", U+2028 and U+2029 escaped.
void AppendString(detail::BufferedWriter& out, std::string_view s) {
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

class jsonRowWriter final : public RowWriter {
 public:
  explicit jsonRowWriter(Writer& w) : out_(w, kBufferSize) {}

  errors::error Header(std::span<const std::string> header) override {
    header_.assign(header.begin(), header.end());
    out_.Append('[');
    return out_.err();
  }
  errors::error Row(std::span<const std::string> cells) override {
    out_.Append(rows_ == 0 ? "\n {" : ",\n {");
    ++rows_;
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
    return out_.Flush();
  }

 private:
  detail::BufferedWriter out_;
  std::vector<std::string> header_;
  std::size_t rows_ = 0;
};

rec::Any ToAny(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return rec::Any(v.get_bool());
    case boost::json::kind::int64: return rec::Any(v.get_int64());
    case boost::json::kind::uint64: return rec::Any(v.get_uint64());
    case boost::json::kind::double_: return rec::Any(v.get_double());
    case boost::json::kind::string: return rec::Any(std::string(v.get_string()));
    case boost::json::kind::array: {
      std::vector<rec::Any> items;
      for (const auto& item : v.get_array()) items.push_back(ToAny(item));
      return rec::Any::Array(std::move(items));
    }
    case boost::json::kind::object: {
      std::vector<rec::Any::Member> members;
      for (const auto& m : v.get_object()) members.push_back({std::string(m.key()), ToAny(m.value())});
      return rec::Any::Object(std::move(members));
    }
    default: return rec::Any();
  }
}

class jsonReadWriter final : public ReadWriter {
 public:
  ReadResult Read(Reader* reader, Record& out) override {
    if (!started_) {
      started_ = true;
      setup_ = Load(reader);
    }
    if (setup_) return {count_, setup_};
    if (next_ >= data_.size()) return {count_, ErrEOF()};
    out.clear();
    const auto& object = data_[next_++];
    for (const auto& m : object.get_object()) out.emplace_back(std::string(m.key()), ToAny(m.value()));
    ++count_;
    return {count_, nullptr};
  }

  std::unique_ptr<RowWriter> Stream(Writer& writer) override { return std::make_unique<jsonRowWriter>(writer); }

 private:
  errors::error Load(Reader* reader) {
    if (!reader) return ErrEOF();
    std::string text;
    char block[16 * 1024];
    while (true) {
      auto n = reader->Read(block, sizeof block);
      if (!n) return n.err();
      if (*n == 0) break;
      text.append(block, *n);
    }
    if (text.empty()) return ErrEOF();
    boost::system::error_code ec;
    auto doc = boost::json::parse(text, ec);
    if (ec) return errors::New(ec.message());
    if (text.front() == '[') {
      if (!doc.is_array()) return errors::New("json: cannot unmarshal into an array of objects");
      for (auto& item : doc.get_array()) {
        if (!item.is_object()) return errors::New("json: cannot unmarshal a non-object into a record");
        data_.push_back(std::move(item));
      }
      return nullptr;
    }
    if (!doc.is_object()) return errors::New("json: cannot unmarshal a non-object into a record");
    data_.push_back(std::move(doc));
    return nullptr;
  }

  bool started_ = false;
  errors::error setup_;
  std::vector<boost::json::value> data_;
  std::size_t next_ = 0;
  std::int64_t count_ = 0;
};

}  // namespace

ReadWriterPtr NewJSON() { return std::make_unique<jsonReadWriter>(); }

}  // namespace kova::io_engine
