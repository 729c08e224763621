// The query side: a raw query string read as the request does, then decoded onto a record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/decoder/decoder.h"

namespace rec = kova::shared::record;

namespace {

// Taken into Query through rec::E, which gives it no key of its own; its values are addressed as
// "page" and "size".
struct Paging {
  std::int64_t Page = 0;
  std::uint32_t Size = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&Paging::Page>("page").query("page"), rec::F<&Paging::Size>("size").query("size"));
};

// Admin is read from the key "isAdmin", not from its first name "admin". Byte holds 0 to 255, so
// "byte=256" is a range case.
struct Query {
  Paging Pages;
  std::string Search;
  std::optional<bool> Admin;
  std::vector<std::string> IDs;
  std::optional<rec::Time> From;
  std::uint8_t Byte = 0;
  double Score = 0;
  static constexpr auto fields =
      rec::Fields(rec::E<&Query::Pages>(), rec::F<&Query::Search>("search").query("search"),
                  rec::F<&Query::Admin>("admin").query("isAdmin"), rec::F<&Query::IDs>("ids").query("ids"),
                  rec::F<&Query::From>("from").query("from"), rec::F<&Query::Byte>("byte").query("byte"),
                  rec::F<&Query::Score>("score").query("score"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The two decoders differ on keys that match no field: strict reports them as errors, lenient
  // passes over them.
  static const auto strict = kova::api::decoder::New();
  static const auto lenient = kova::api::decoder::New({.ignore_unknown_keys = true});
  std::string raw(reinterpret_cast<const char*>(data), size);
  // The input is appended without escaping, so broken percent sequences and stray separators reach
  // the request's own parsing.
  kova::api::server::http::Request r("GET", "/api/users?" + raw);
  Query q;
  (void)strict->Schema(q, r);
  // A second record, so values left by the strict pass can't affect this one.
  Query l;
  (void)lenient->Schema(l, r);
  return 0;
}
