#pragma once
// The columns and rows of a user export.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/models/user.h"

namespace kova::component::common {

// The base columns, then for "json" the image and template columns.
std::vector<std::string> UserExportHeader(std::string_view extension);

// The user's row in the header's order, its cards after the base columns, and its card count.
std::pair<std::size_t, std::vector<std::string>> UserExportData(const models::User& user, std::string_view extension);

// The header with the card columns of `cards` cards appended ("Card1_formatID", ...); with none,
// one unnumbered group ("Card_formatID", ...).
std::vector<std::string> UpdateHeader(std::vector<std::string> header, std::size_t cards);

}  // namespace kova::component::common
