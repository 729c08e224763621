#include "pkg/component/auth.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "security/primitives.h"

namespace kova::component {

namespace {
constexpr std::size_t kSaltBytes = 16;

bool IsBcrypt(const char* hash) { return hash && hash[0] == '$' && hash[1] == '2'; }
}  // namespace

errors::Result<std::string> PasswordHasher::HashPassword(const std::string& password) const {
  auto random = security::RandomBytes(kSaltBytes);
  if (!random) return random.err();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(rounds_), reinterpret_cast<const char*>(random->data()),
                        static_cast<int>(random->size()), setting, sizeof setting)) {
    return errors::New(fmt::format("bcrypt salt with cost {}: {}", rounds_, std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  if (!IsBcrypt(hash)) return errors::New("bcrypt hashing failed");
  return std::string(hash);
}

bool PasswordHasher::IsPasswordMatched(const std::string& password, const std::string& hash) const {
  if (!IsBcrypt(hash.c_str())) return false;
  auto data = std::make_unique<crypt_data>();
  const char* got = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (!IsBcrypt(got)) return false;
  std::string_view g(got);
  return security::ConstantTimeEqual(
      security::BytesView(reinterpret_cast<const std::uint8_t*>(g.data()), g.size()),
      security::BytesView(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
}

}  // namespace kova::component
