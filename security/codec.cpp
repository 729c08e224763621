/*
 * Converts between raw bytes and their Base64 and hexadecimal text. Base64 goes through OpenSSL's
 * block functions, with a check of the text in front of decoding and the sizes corrected
 * afterwards; the URL-safe form is the standard encoding rewritten. Hexadecimal is done by hand,
 * one pair of digits per byte. Decoders report bad text as an error result and return no partial
 * bytes.
 */
#include "security/codec.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kova::security {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Position of the first character that is not valid standard Base64, or npos.
std::size_t FirstBadBase64(std::string_view text) {
  // An incomplete last group is reported at its start: 6 characters give position 4.
  if (text.size() % 4 != 0) return text.size() - text.size() % 4;
  std::size_t fill = 0;
  while (fill < 2 && fill < text.size() && text[text.size() - 1 - fill] == '=') ++fill;
  // At most two "=" are taken off as fill, so any other one is found in the body: "Zg==Zg=="
  // leaves "Zg==Zg" and gives position 2.
  auto body = text.substr(0, text.size() - fill);
  auto bad = std::find_if_not(body.begin(), body.end(), IsBase64Char);
  return bad == body.end() ? std::string_view::npos : static_cast<std::size_t>(bad - body.begin());
}

}  // namespace

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string ToString(BytesView bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Base64Encode(BytesView bytes) {
  // The extra byte holds the terminating zero that EVP_EncodeBlock writes; one input byte needs 4
  // * 1 + 1 = 5, and the resize then keeps 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

errors::Result<Bytes> Base64Decode(std::string_view text) {
  if (auto bad = FirstBadBase64(text); bad != std::string_view::npos) {
    return errors::New(fmt::format("illegal base64 data at input byte {}", bad));
  }
  // The fill count below looks at the last two characters, so empty text must leave here.
  if (text.empty()) return Bytes{};
  Bytes out(text.size() / 4 * 3);
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return errors::New("illegal base64 data");
  // EVP_DecodeBlock counts fill as decoded zero bytes: "Zg==" gives n = 3, and taking off its two
  // "=" leaves 1 byte.
  std::size_t fill = static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '='));
  out.resize(static_cast<std::size_t>(n) - fill);
  return out;
}

std::string Base64URLEncode(BytesView bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string HexEncode(BytesView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

errors::Result<Bytes> HexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return errors::New(fmt::format("invalid hexadecimal byte '{}'", text[i]));
    // Tested before text[i + 1] is read, which would be past the end for a lone last digit.
    if (i + 1 == text.size()) return errors::New("odd length hexadecimal text");
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return errors::New(fmt::format("invalid hexadecimal byte '{}'", text[i + 1]));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kova::security
