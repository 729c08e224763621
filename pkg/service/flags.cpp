/*
 * Walks the arguments left to right into one Flags value, where a later setting overwrites an
 * earlier one. Names match exactly and case-sensitively, and the first unknown option or
 * unreadable value discards everything read before it.
 */
#include "pkg/service/flags.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace kova::service {

namespace {
constexpr std::string_view kName = "suppressBrowser";

errors::Result<bool> ParseBool(std::string_view v) {
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes) {
    if (v == y) return true;
  }
  for (auto n : no) {
    if (v == n) return false;
  }
  return errors::New(fmt::format("invalid boolean value \"{}\" for -{}: parse error", v, kName));
}
}  // namespace

errors::Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    // A lone "-" has size 1, so it counts as a non-option and ends parsing just as a positional
    // argument does.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view opt(arg);
    opt.remove_prefix(opt.starts_with("--") ? 2 : 1);
    std::string_view name = opt.substr(0, opt.find('='));
    if (name == "h" || name == "help") {
      flags.help = true;
      return flags;
    }
    if (name != kName) return errors::New(fmt::format("flag provided but not defined: -{}", name));
    // Without '=' find gives npos and substr keeps the whole option, so equal sizes mean a bare
    // flag; "-suppressBrowser=" is one longer and hands ParseBool an empty value.
    if (name.size() == opt.size()) {
      flags.suppressBrowser = true;
      continue;
    }
    auto value = ParseBool(opt.substr(name.size() + 1));
    if (!value) return value.err();
    flags.suppressBrowser = *value;
  }
  return flags;
}

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -{}\n    \tBoolean flag to not open browser tab on startup\n", program, kName);
}

}  // namespace kova::service
