/*
 * Builds the header and the rows of a user table so that names and values line up by position. The
 * "json" extension adds the same seven columns to both, and cards come last with four cells
 * apiece. Rows therefore differ in length, and the card count returned with a row is what
 * UpdateHeader needs to name its card columns.
 */
#include "pkg/component/common/users_export.h"

#include <fmt/format.h>

namespace kova::component::common {
namespace {

// The order must match the four cells that UserExportData appends for a card.
constexpr std::string_view kCardWords[] = {"formatID", "cardID", "facilityCode", "wiegandData"};

// An absent number gives an empty cell, which keeps it apart from a real 0.
std::string Number(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : std::string(); }

}  // namespace

std::vector<std::string> UserExportHeader(std::string_view extension) {
  std::vector<std::string> header{"guid",         "userId",       "firstName",    "lastName",    "department",
                                  "emailAddr",    "phoneNum",     "recogMode",    "status",      "userDefined1",
                                  "userDefined2", "userDefined3", "userDefined4", "userDefined5"};
  if (extension == "json") {
    header.insert(header.end(),
                  {"faceImg", "faceSmallImg", "lIrisImg", "rIrisImg", "lIrisCode", "rIrisCode", "faceCode"});
  }
  return header;
}

std::pair<std::size_t, std::vector<std::string>> UserExportData(const models::User& u, std::string_view extension) {
  // Same order and length as the base names in UserExportHeader; a change to one list needs the
  // same change in the other.
  std::vector<std::string> row{u.ID,           u.UserID,       u.FirstName,    u.LastName,    u.Department,
                               u.EmailAddr,    u.PhoneNum,     u.RecogMode,    u.Status,      u.UserDefined1,
                               u.UserDefined2, u.UserDefined3, u.UserDefined4, u.UserDefined5};
  if (extension == "json") {
    row.insert(row.end(), {u.FaceImg, u.FaceSmallImg, u.LIrisImg, u.RIrisImg, u.LIrisCode, u.RIrisCode, u.FaceCode});
  }
  for (const auto& card : u.Cards) {
    row.insert(row.end(),
               {card.FormatID.value_or(""), Number(card.CardID), Number(card.FacilityCode), card.WiegandData});
  }
  // With two cards a csv row holds 14 + 2 * 4 = 22 cells.
  return {u.Cards.size(), std::move(row)};
}

std::vector<std::string> UpdateHeader(std::vector<std::string> header, std::size_t cards) {
  if (cards == 0) {
    for (auto word : kCardWords) header.push_back(fmt::format("Card_{}", word));
    return header;
  }
  for (std::size_t n = 1; n <= cards; ++n) {
    for (auto word : kCardWords) header.push_back(fmt::format("Card{}_{}", n, word));
  }
  return header;
}

}  // namespace kova::component::common
