/*
 * Builds the configuration from environment variables, with the field tables supplying keys,
 * defaults and checks. Load first copies .env values into the process environment, then takes a
 * snapshot of it for Parse, where Loader walks the tables recursively and converts each text to
 * its member's type. A successful result replaces the single object kept by Storage, to which Env
 * gives a reference; a failed one leaves it as it was. The replacement takes no lock, so load
 * before other threads read the configuration.
 */
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "pkg/config/dotenv.h"
#include "pkg/config/fields.h"
#include "pkg/config/stdlog.h"

extern char** environ;

namespace kova::config {
namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "DeviceURLPrefix" gives "Device_URL_Prefix": a run of capitals is one word, but its last
// capital starts the next word when lower-case letters follow.
std::string SplitWords(std::string_view name) {
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && upper(name[i])) {
      bool next_lower = i + 1 < name.size() && lower(name[i + 1]);
      // In "DeviceURLPrefix" the P is split off because r follows, while R and L have a capital
      // before them and no lower-case letter after.
      if (!upper(name[i - 1]) || next_lower) out += '_';
    }
    out += name[i];
  }
  return out;
}

// Reads an integer of `bits` width; the base comes from the prefix ("0x", "0o" or "0", "0b").
// Returns the reason of a failure, empty on success.
std::string ParseInteger(std::string_view text, int bits, std::int64_t& out) {
  auto s = text;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    switch (std::tolower(static_cast<unsigned char>(s[1]))) {
      case 'x':
        base = 16;
        s.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        s.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        s.remove_prefix(2);
        break;
      // A bare leading zero means octal: "010" is 8 and "08" is refused. A lone "0" is too short
      // to get here and is read in base 10.
      default: base = 8; s.remove_prefix(1);
    }
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // One sign is already cut off and from_chars takes none for an unsigned type, so "--5" fails
  // here, as do "0x" with no digits and "5s" with text left over.
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return fmt::format("parsing \"{}\": invalid syntax", text);
  }
  // Two's complement has one more negative value: for 32 bits the limit is 2147483648, accepted
  // with a minus and refused without.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  if (ec == std::errc::result_out_of_range || (negative ? magnitude > limit : magnitude >= limit)) {
    return fmt::format("parsing \"{}\": value out of range", text);
  }
  // Taking 1 off before the cast and again after the negation avoids overflow for the lowest
  // value: 2^63 becomes 2^63-1, then -(2^63-1)-1. For "-0" the unsigned wrap casts to -1, and
  // -(-1)-1 is 0.
  out = negative ? -static_cast<std::int64_t>(magnitude - 1) - 1 : static_cast<std::int64_t>(magnitude);
  return {};
}

std::string ParseBool(std::string_view text, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return out = true, std::string();
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return out = false, std::string();
  }
  return fmt::format("parsing \"{}\": invalid syntax", text);
}

std::string Convert(std::string_view value, std::string& out) { return out = value, std::string(); }
// bool is an integral type too; as a non-template this overload is preferred to the one below,
// which would refuse "true".
std::string Convert(std::string_view value, bool& out) { return ParseBool(value, out); }
template <class I>
requires std::is_integral_v<I> std::string Convert(std::string_view value, I& out) {
  std::int64_t wide = 0;
  auto failure = ParseInteger(value, sizeof(I) * 8, wide);
  if (failure.empty()) out = static_cast<I>(wide);
  return failure;
}

// Used in the conversion error; a new member type needs a line here besides its Convert.
template <class M>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  if constexpr (std::is_same_v<M, bool>) return "bool";
  if constexpr (std::is_same_v<M, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<M, std::int64_t>) return "int64";
}

class Loader {
 public:
  explicit Loader(const Environment& env) : env_(env) {}

  // Fills the fields of `record` in declaration order; `defaults`, when given, replaces the
  // table's defaults field by field.
  template <class R, size_t N = 0>
  errors::error Fill(R& record, const std::string& prefix, const std::array<std::string_view, N>* defaults = nullptr) {
    // The fold keeps the first error: once err is set One is no longer called, though i goes on
    // counting.
    errors::error err;
    size_t i = 0;
    std::apply(
        [&](const auto&... field) {
          ((err = err ? err : One(record, field, prefix, defaults && i < N ? &(*defaults)[i] : nullptr), ++i), ...);
        },
        redact::FieldTable<R>::kFields);
    return err;
  }

 private:
  template <class R>
  errors::error One(R& record, const CredentialsField<R>& field, const std::string& prefix, const std::string_view*) {
    // Under KVA_DB, "Prod" gives the prefix KVA_DB_PROD, and the section's own defaults stand in
    // for those of the Credentials table.
    return Fill(record.*(field.member), prefix + "_" + Upper(std::string(field.name)), &field.defaults);
  }

  template <class R, class M>
  errors::error One(R& record, const Field<R, M>& field, const std::string& prefix, const std::string_view* fallback) {
    auto key = prefix + "_" + Upper(field.opt.whole ? std::string(field.name) : SplitWords(field.name));
    // A nested record has no value of its own; its key becomes the prefix of its fields, as
    // KVA_POOL does for KVA_POOL_SIZE.
    if constexpr (redact::Record<M>) {
      return Fill(record.*(field.member), key);
    } else {
      std::string value;
      auto set = env_.find(key);
      auto def = fallback ? *fallback : field.fallback;
      // A variable that is set wins even when empty, so an empty text for a number is an error and
      // not a request for the default.
      if (set != env_.end()) {
        value = set->second;
      } else if (field.opt.computed) {
        value = field.opt.computed(env_);
      } else if (def.empty()) {
        return nullptr;
      } else {
        value = def;
      }
      if (field.opt.valid && !field.opt.valid(value)) {
        return errors::New(fmt::format("assigning {} to {}: the value must be {}", key, field.name, field.opt.must_be));
      }
      auto failure = field.opt.non_empty && value.empty() ? std::string("the value must not be empty")
                                                          : Convert(value, record.*(field.member));
      if (failure.empty()) return nullptr;
      return errors::New(fmt::format("assigning {} to {}: converting '{}' to type {}. details: {}", key, field.name,
                                     value, TypeName<M>(), failure));
    }
  }

  const Environment& env_;
};

std::string Lookup(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // Cuts at the first '=', so "A=b=c" gives A the value "b=c".
    if (eq != std::string_view::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

void MergeDotenv(const std::vector<std::string>& files) {
  for (const auto& path : files) {
    // A file that cannot be read or parsed is logged and passed over, and loading goes on.
    auto read = ReadDotenv(path);
    if (!read.ok()) {
      StdLog("Missing .env file. Default values will be used");
      continue;
    }
    // A later line for the same name wins within a file; the real environment always wins.
    Environment merged;
    for (const auto& [name, value] : *read) merged[name] = value;
    // The final 0 forbids overwriting, so for a name found in two files the earlier file in the
    // list wins.
    for (const auto& [name, value] : merged) setenv(name.c_str(), value.c_str(), 0);
  }
}

// Starts with the defaults, parsed from an empty environment at first use, so Env works before
// Load. The dereference relies on the tables' defaults passing their own checks.
Configuration& Storage() {
  static Configuration loaded = *Parse({});
  return loaded;
}

}  // namespace

bool IsKDFSecret(std::string_view value) {
  return value.size() == 64 &&
         std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string DefaultKeyringFile(const Environment& env) {
  constexpr std::string_view kFile = "kova/credentials.json";
  if (geteuid() == 0) return fmt::format("/var/lib/{}", kFile);
  auto data = Lookup(env, "XDG_DATA_HOME");
  // A relative path is ignored, as the XDG rules require.
  if (data.starts_with('/')) return fmt::format("{}/{}", data, kFile);
  auto home = Lookup(env, "HOME");
  if (home.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    // pw_dir points into this buffer, so it is copied to home before the block ends. If the lookup
    // fails, home stays empty and the path begins at "/.local".
    std::array<char, 4096> buffer{};
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  return fmt::format("{}/.local/share/{}", home, kFile);
}

errors::Result<Configuration> Parse(const Environment& env) {
  Configuration c;
  if (auto err = Loader(env).Fill(c, "KVA")) return err;
  return c;
}

errors::error LoadFrom(const Environment& env) {
  auto parsed = Parse(env);
  if (!parsed.ok()) return parsed.err();
  // Assigned in place, so references already handed out by Env see the new values.
  Storage() = std::move(*parsed);
  return nullptr;
}

errors::error Load(const std::vector<std::string>& files) {
  // Has to come before the snapshot below, through which the merged values reach the parser.
  MergeDotenv(files.empty() ? std::vector<std::string>{".env"} : files);
  return LoadFrom(ProcessEnvironment());
}

const Configuration& Env() { return Storage(); }

std::string ProcessingError(const errors::error& err) {
  return fmt::format("Envconfig processing error: {}", errors::Text(err));
}

}  // namespace kova::config
