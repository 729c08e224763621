/*
 * Turns query text into typed values, finds where the first JSON value of a body ends, and checks
 * a request's content type. The Parse overloads share one contract: an empty string means success,
 * and anything else is a phrase that reads on from the offending text, with the output left
 * untouched. QueryRun::Check collects those phrases with their key and text, and Finish, called
 * after the values have been checked, joins them with any unknown keys into a single error.
 */
#include "pkg/api/decoder/decoder.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>

namespace kova::api::decoder {
namespace detail {
namespace {

// The whole text must be used up, so "12x" fails even though from_chars reads 12 from it.
template <class I>
std::string ParseWhole(std::string_view text, I& out) {
  // from_chars takes no leading plus, so one is dropped: "+7" reads as 7 and "++7" fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  I v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return "is out of range";
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return "is not a whole number";
  out = v;
  return {};
}

// Reads a JSON text without keeping any of it: where the first value ends is all FirstValue
// needs, so a large body is not held twice.
struct Skipper {
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;
  // The parser asks its handler for these limits; the largest size_t leaves lengths unbounded, and
  // only the nesting depth is capped, in FirstValue.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  // Returning true lets the parser carry on, so none of the handlers ever stops it.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

}  // namespace

// Only these exact spellings count; "yes" and "tRUE" are refused.
std::string Parse(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return out = true, std::string();
  }
  for (auto f : kFalse) {
    if (text == f) return out = false, std::string();
  }
  return "is not a truth value";
}

std::string Parse(std::string_view text, std::int64_t& out) { return ParseWhole(text, out); }

std::string Parse(std::string_view text, std::uint64_t& out) {
  // Caught here to give a message of its own; from_chars would reject the minus only as malformed.
  if (!text.empty() && text.front() == '-') return "is not an unsigned whole number";
  return ParseWhole(text, out);
}

std::string Parse(std::string_view text, double& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan", which the isfinite test refuses. A value too large
  // for a double, such as 1e999, fails through ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return "is not a number";
  out = v;
  return {};
}

std::string Parse(std::string_view text, rec::Time& out) {
  auto t = rec::ParseTime(text);
  if (!t) return "is not an RFC 3339 time";
  out = *t;
  return {};
}

// The result is a view into body and lives no longer than its bytes. Text after the first value is
// no error here: {"a":1}{"b":2} yields the first 7 characters.
errors::Result<std::string_view> FirstValue(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return errors::New("json: empty body");
  boost::json::parse_options options;
  options.max_depth = 512;
  boost::json::basic_parser<Skipper> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(true, body.data(), body.size(), ec);
  // A number at the very end, such as 12, might still go on, so the first call leaves it open.
  // This one says that no more input follows, which completes the number or reports a value that
  // is cut short.
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  if (ec) return errors::New("json: " + ec.message());
  return body.substr(0, used);
}

// Records a failure and returns false instead of ending the run, so one answer can name several
// bad keys, as in: query key "size": "abc" is not a whole number.
bool QueryRun::Check(std::string_view key, std::string_view text, const std::string& failure) {
  if (failure.empty()) return true;
  failures_.push_back("query key \"" + std::string(key) + "\": \"" + std::string(text) + "\" " + failure);
  return false;
}

errors::error QueryRun::Finish(bool ignore_unknown_keys) const {
  std::string text;
  auto add = [&](const std::string& line) {
    // An empty text marks the first line, which gets the "schema: " prefix; later ones follow
    // after "; ".
    text += text.empty() ? "schema: " : "; ";
    text += line;
  };
  for (const auto& f : failures_) add(f);
  if (!ignore_unknown_keys) {
    for (const auto& [key, _] : values_) {
      if (!known_.contains(key)) add("unknown query key \"" + key + "\"");
    }
  }
  return text.empty() ? nullptr : errors::New(text);
}

}  // namespace detail

bool IsJsonType(std::string_view content_type) {
  // Parameters are cut off first, so "application/json; charset=utf-8" matches. Without a
  // semicolon find returns npos and the whole text is kept.
  auto type = server::http::Trim(content_type.substr(0, content_type.find(';')));
  if (server::http::EqualFold(type, "application/json")) return true;
  // Accepts suffix types such as "application/problem+json"; the length test refuses a bare
  // "+json".
  return type.size() > 5 && server::http::EqualFold(type.substr(type.size() - 5), "+json");
}

errors::error Decoder::CheckType(const server::http::Request& request) const {
  // Without typed_json the header isn't looked at.
  if (!options_.typed_json || IsJsonType(request.headers.Get("Content-Type"))) return nullptr;
  return errors::Wrap(errors::New("json: the body is not sent as application/json"));
}

DecoderPtr New(Options options) { return std::make_shared<const Decoder>(options); }

}  // namespace kova::api::decoder
