/*
 * Hashes a token's bytes to SHA-256 and returns the digest as hex text, or the wrapped error if
 * hashing fails.
 */
#include "pkg/component/tokens.h"

#include "security/primitives.h"

namespace kova::component {

errors::Result<std::string> TokenDigest(std::string_view token) {
  auto digest =
      security::Sha256(security::BytesView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  if (!digest) return errors::error(errors::Wrap(digest.err()));
  return security::HexEncode(*digest);
}

}  // namespace kova::component
