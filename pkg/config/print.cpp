/*
 * Turns configuration records into plain text, detailed text with type names, or JSON. Each public
 * function goes through Twin, which clones the record and redacts the clone; Plain, Detailed or
 * Json then walks that copy by the field tables, calling itself for nested records. One Redactor,
 * built on first use, gets its names from the same tables through Masked, so secrecy is declared
 * in the tables and not here.
 */
#include <fmt/format.h>

#include <boost/json.hpp>

#include "pkg/config/fields.h"
#include "pkg/config/stdlog.h"

namespace kova::config {
namespace {

// Names of the fields to mask, gathered from the tables.
struct Masked {
  std::vector<std::string> whole;
  std::vector<std::string> addresses;

  template <class R>
  void Gather() {
    std::apply([this](const auto&... f) { (Add(f), ...); }, redact::FieldTable<R>::kFields);
  }
  template <class R>
  void Add(const CredentialsField<R>&) {
    // Runs once per section, so the same names are listed several times.
    Gather<Credentials>();
  }
  template <class R, class M>
  void Add(const Field<R, M>& f) {
    // Records are tested first, so secrecy set on the entry of a nested record has no effect; it
    // has to sit on the fields inside.
    if constexpr (redact::Record<M>) {
      Gather<M>();
    } else if (f.opt.secret == Secret::Whole) {
      whole.emplace_back(f.name);
    } else if (f.opt.secret == Secret::UserInfo) {
      addresses.emplace_back(f.name);
    }
  }
};

// Built from Configuration whichever type is printed, so a Pool or DB printed alone is handled
// with the same names. The static is initialised once, even with several threads.
const redact::Redactor& Redactor() {
  static const redact::Redactor r = [] {
    Masked m;
    m.Gather<Configuration>();
    return redact::Redactor(m.whole, m.addresses);
  }();
  return r;
}

template <class R, class Visit>
void Fields(const R& record, Visit&& visit) {
  std::apply([&](const auto&... f) { (visit(f, record.*(f.member)), ...); }, redact::FieldTable<R>::kFields);
}

template <class F>
std::string_view JsonName(const F& f) {
  // CredentialsField has no opt; the test drops this branch for it, and "Prod" serves as its JSON
  // name.
  if constexpr (requires { f.opt.json; }) {
    if (!f.opt.json.empty()) return f.opt.json;
  }
  return f.name;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes are written in hex, 1 as \x01. Bytes from 0x80 pass unchanged, which
        // keeps UTF-8 text whole; c is unsigned so that they do not count as below 0x20.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

template <class T>
std::string Scalar(const T& v, bool quoted) {
  if constexpr (std::is_same_v<T, std::string>) {
    return quoted ? Quote(v) : v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

// "{Name:value Name:value}"
template <class T>
std::string Plain(const T& v) {
  if constexpr (redact::Record<T>) {
    std::string out = "{";
    Fields(v, [&](const auto& f, const auto& m) {
      // A length above 1 means that a field already follows the opening brace.
      if (out.size() > 1) out += ' ';
      out += fmt::format("{}:{}", f.name, Plain(m));
    });
    return out + "}";
  } else {
    return Scalar(v, false);
  }
}

// "config.Type{Name:\"text\", Name:1}"
template <class T>
std::string Detailed(const T& v) {
  if constexpr (redact::Record<T>) {
    std::string out = std::string(redact::FieldTable<T>::kType) + "{";
    // A flag, because the type name in front rules out the length test used in Plain.
    bool first = true;
    Fields(v, [&](const auto& f, const auto& m) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}:{}", f.name, Detailed(m));
    });
    return out + "}";
  } else {
    return Scalar(v, true);
  }
}

template <class T>
boost::json::value Json(const T& v) {
  if constexpr (redact::Record<T>) {
    boost::json::object out;
    // Keys go in by table order, which the Boost object keeps when serialized.
    Fields(v, [&](const auto& f, const auto& m) { out[JsonName(f)] = Json(m); });
    return out;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return boost::json::string(v);
  } else {
    return boost::json::value(v);
  }
}

// A redacted copy of the record; a failed copy is logged and returned.
template <class T>
errors::Result<T> Twin(const T& record) {
  T twin{};
  // Redact alters its argument, so it runs on this copy and the caller's record keeps its values.
  if (auto err = Redactor().Clone(record, twin)) {
    // The triple braces print a literal pair around the type, as in {config.DB}.
    StdLog(fmt::format("[REDACT] type {{{}}} redacted error: {}\n", redact::FieldTable<T>::kType, errors::Text(err)));
    return err;
  }
  Redactor().Redact(twin);
  return twin;
}

template <class T>
std::string StringOf(const T& record) {
  auto twin = Twin(record);
  // A failed copy gives an empty text rather than the unredacted record; JsonOf hands the error on
  // instead.
  return twin.ok() ? Plain(*twin) : std::string();
}

template <class T>
std::string GoStringOf(const T& record) {
  auto twin = Twin(record);
  return twin.ok() ? Detailed(*twin) : std::string();
}

template <class T>
errors::Result<std::string> JsonOf(const T& record) {
  auto twin = Twin(record);
  if (!twin.ok()) return twin.err();
  return std::string(boost::json::serialize(Json(*twin)));
}

}  // namespace

// These overloads settle which types can be printed on their own; Credentials and TestDB appear as
// parts of DB.
std::string String(const Configuration& c) { return StringOf(c); }
std::string String(const logger::Settings& s) { return StringOf(s); }
std::string String(const Pool& p) { return StringOf(p); }
std::string String(const DB& d) { return StringOf(d); }
std::string GoString(const Configuration& c) { return GoStringOf(c); }
std::string GoString(const logger::Settings& s) { return GoStringOf(s); }
std::string GoString(const Pool& p) { return GoStringOf(p); }
std::string GoString(const DB& d) { return GoStringOf(d); }
errors::Result<std::string> MarshalJSON(const Configuration& c) { return JsonOf(c); }
errors::Result<std::string> MarshalJSON(const logger::Settings& s) { return JsonOf(s); }
errors::Result<std::string> MarshalJSON(const Pool& p) { return JsonOf(p); }
errors::Result<std::string> MarshalJSON(const DB& d) { return JsonOf(d); }

}  // namespace kova::config
