#pragma once
// How secret tokens (session cookies, password-reset tokens) are kept in storage.
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace kova::component {

// The stored form of a token: the SHA-256 of its text, in lower-case hex. Records hold this form
// and are found by it, so that a reader of the stored records (or of their replica) holds nothing
// that could be presented in the token's place.
errors::Result<std::string> TokenDigest(std::string_view token);

}  // namespace kova::component
