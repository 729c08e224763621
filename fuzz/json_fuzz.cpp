// The request decoder's JSON side: any body decodes or fails, and never ends the process.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/decoder/decoder.h"

namespace rec = kova::shared::record;

namespace {

struct Inner {
  std::string Name;
  std::optional<std::int64_t> Count;
  static constexpr auto fields = rec::Fields(rec::F<&Inner::Name>("name"), rec::F<&Inner::Count>("count"));
};

// Mixes scalars, lists, nested records, an optional record, a map, a time and raw bytes, so that
// one input can reach the decoder's handling of each.
struct Body {
  std::string UserName;
  bool Admin = false;
  double Score = 0;
  // Only 0 to 255 fit, so a valid JSON number such as 256 still has to be dealt with as out of
  // range.
  std::uint8_t Small = 0;
  std::vector<std::string> IDs;
  std::vector<Inner> Items;
  std::optional<Inner> One;
  std::map<std::string, std::string> Attributes;
  rec::Time When;
  rec::Bytes Blob;
  static constexpr auto fields =
      rec::Fields(rec::F<&Body::UserName>("userName"), rec::F<&Body::Admin>("admin"), rec::F<&Body::Score>("score"),
                  rec::F<&Body::Small>("small"), rec::F<&Body::IDs>("ids"), rec::F<&Body::Items>("items"),
                  rec::F<&Body::One>("one"), rec::F<&Body::Attributes>("attributes"), rec::F<&Body::When>("when"),
                  rec::F<&Body::Blob>("blob"));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and reused for later inputs. Unknown keys are ignored so that a stray key doesn't
  // end the decoding of an otherwise usable body.
  static const auto decoder = kova::api::decoder::New({.ignore_unknown_keys = true});
  std::string_view body(reinterpret_cast<const char*>(data), size);
  Body b;
  // Struct yields an error on failure, so only a record that decoded is written back as JSON.
  if (!decoder->Struct(body, b)) (void)rec::ToJson(b);
  return 0;
}
