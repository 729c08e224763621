/*
 * Implements the rules for users and the conversion of imported card columns. The User methods
 * decide whether a user is active, compare two users, check status changes, and turn images into
 * bare base64 or links. For an import, ToCards gathers numbered columns into cards, MarshalJSON
 * renders them, and ImportUser::ToJson splices the result into the user's own JSON. The first
 * error on that path stops the import and is passed up unchanged.
 */
#include "pkg/models/user.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>

#include "pkg/comparer/comparer.h"

namespace kova::models {
namespace {

// Removes every "data:<type>/<subtype>;base64," prefix (each part at least one character, no
// line break inside), scanning without backtracking.
std::string StripDataURLs(const std::string& text) {
  constexpr std::string_view kHead = "data:", kTail = ";base64,";
  std::string out;
  std::size_t copied = 0, from = 0, pos = 0;
  while ((pos = text.find(kHead, from)) != std::string::npos) {
    std::size_t lineEnd = std::min(text.find('\n', pos), text.size());
    // The extra 1 here and the 2 after the slash force at least one character in each part. In
    // "data:image/png;base64,AAAA" the slash is at 10 and the tail at 14, so copying resumes at 22
    // with "AAAA".
    std::size_t slash = text.find('/', pos + kHead.size() + 1);
    std::size_t tail = slash < lineEnd ? text.find(kTail, slash + 2) : std::string::npos;
    if (tail == std::string::npos || tail + kTail.size() > lineEnd) {
      // Moves only the search position; copied stays put, so text that merely looks like a prefix
      // is still kept in the output.
      from = pos + 1;
      continue;
    }
    out.append(text, copied, pos - copied);
    copied = from = tail + kTail.size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

bool SameCard(const UserCard& a, const UserCard& b) {
  return a.FormatID == b.FormatID && a.CardID == b.CardID && a.FacilityCode == b.FacilityCode &&
         a.WiegandData == b.WiegandData && a.FormatName == b.FormatName;
}

}  // namespace

// Only the template codes count. A user who has images but no codes has no biometrics.
bool User::HasBiometrics() const {
  comparer::comparer c;
  return c.One(LIrisCode, RIrisCode, FaceCode);
}

bool User::IsActive() const { return HasBiometrics() || !Cards.empty(); }

// Returns the first password entry. An empty result means either no such entry or an empty
// password.
std::string User::GetPassword() const {
  for (const auto& a : AuthData) {
    if (a.AuthType == kAuthTypePassword) return a.Value;
  }
  return {};
}

// Compares the listed texts, then the cards. ID and AuthData are not in the list, so a changed
// password alone does not make two users differ. A new text member has to be added to the array to
// be compared.
bool User::Equal(const User& other) const {
  comparer::comparer c;
  const std::string User::*texts[] = {
      &User::UserID,       &User::FirstName,    &User::LastName,     &User::Title,        &User::EmailAddr,
      &User::PhoneNum,     &User::Department,   &User::RecogMode,    &User::Status,       &User::FaceImg,
      &User::FaceSmallImg, &User::LIrisImg,     &User::RIrisImg,     &User::LIrisCode,    &User::RIrisCode,
      &User::FaceCode,     &User::UserDefined1, &User::UserDefined2, &User::UserDefined3, &User::UserDefined4,
      &User::UserDefined5};
  for (auto m : texts) c.Compare(this->*m, other.*m);
  if (!c.Result() || Cards.size() != other.Cards.size()) return false;
  // Matching by number makes card order irrelevant: cards 7, 9 equal cards 9, 7. The pointers stay
  // valid because Cards is not changed here.
  std::unordered_map<std::uint64_t, const UserCard*> byNumber;
  for (const auto& card : Cards) {
    if (card.CardID) byNumber[*card.CardID] = &card;
  }
  for (const auto& card : other.Cards) {
    if (!card.CardID) continue;
    auto it = byNumber.find(*card.CardID);
    if (it == byNumber.end() || !SameCard(*it->second, card)) return false;
  }
  return true;
}

// Checks only moves into or out of pending, and judges them by the templates and cards of next,
// not of this user. Leaving pending with one card in next is allowed; with none it is refused.
bool User::IsStatusApplicable(const User& next) const {
  bool wasPending = Status == kUserStatusPending;
  bool toPending = next.Status == kUserStatusPending;
  if (wasPending == toPending) return true;
  // Templates or cards keep a user out of "pending"; without them it cannot leave it.
  return toPending ? !next.IsActive() : next.IsActive();
}

void User::SetPassword(const std::string& password) {
  if (AuthData.empty()) {
    AuthData.push_back({std::string(kAuthTypePassword), password});
    return;
  }
  for (auto& a : AuthData) {
    // Updates every password entry, not just the first that GetPassword reads, so no old value
    // remains.
    if (a.AuthType == kAuthTypePassword) a.Value = password;
  }
}

void User::NormalizeImages() {
  for (auto* img : {&FaceImg, &FaceSmallImg, &LIrisImg, &RIrisImg}) {
    if (!img->empty()) *img = StripDataURLs(*img);
  }
}

// Overwrites the image data in this object, so it belongs on a copy meant for output or after the
// data has been used. Missing images stay empty and get no link.
void User::ReplaceImagesByLink() {
  auto link = [&](std::string& img, std::string_view path, std::string_view word) {
    // The path is a run-time argument, so its placeholders are not checked at compile time.
    if (!img.empty()) img = fmt::format(fmt::runtime(path), ID, word);
  };
  link(FaceImg, "/api/users/{}/avatar/{}", "original");
  link(FaceSmallImg, "/api/users/{}/avatar/{}", "small");
  link(LIrisImg, "/api/users/{}/iris-image/{}", "left");
  link(RIrisImg, "/api/users/{}/iris-image/{}", "right");
}

namespace {

// These are the endings of the column names. SetCardValue treats a word it does not name as
// wiegandData, so a new word needs its own branch there.
constexpr std::string_view kCardWords[] = {"cardID", "facilityCode", "wiegandData", "formatID"};

std::string_view KindName(const rec::Any& v) {
  using K = rec::Any::Kind;
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return "bool";
    case K::Int: return "int64";
    case K::Uint: return "uint64";
    case K::Double: return "float64";
    case K::String: return "string";
    case K::Time: return "time";
    case K::Bytes: return "bytes";
    case K::Array: return "list";
    case K::Object: return "map";
  }
  return "unknown";
}

errors::Result<std::uint64_t> ParseUint(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Tested first because the general check below would report an overflow as a syntax error.
  if (ec == std::errc::result_out_of_range) return errors::New(fmt::format("parsing \"{}\": value out of range", text));
  // The whole text must be digits: "12a", "-1" and " 5" all fail.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return errors::New(fmt::format("parsing \"{}\": invalid syntax", text));
  }
  return n;
}

// Prefers the numbered column and falls back to the shared one: for card 2, "Card2_facilityCode",
// then "Card_facilityCode". The pointer leads into the map and lasts only as long as that entry.
const rec::Any* Column(const std::map<std::string, rec::Any>& columns, int n, std::string_view word) {
  auto it = columns.find(fmt::format("Card{}_{}", n, word));
  if (it == columns.end()) it = columns.find(fmt::format("Card_{}", word));
  return it == columns.end() ? nullptr : &it->second;
}

// Sets one value on a card; false when it was empty.
errors::Result<bool> SetCardValue(UserCard& card, std::string_view word, const std::string& text) {
  // An empty cell means no value, and must leave before ParseUint would reject it.
  if (text.empty()) return false;
  if (word == "cardID" || word == "facilityCode") {
    auto n = ParseUint(text);
    if (!n) return n.err();
    (word == "cardID" ? card.CardID : card.FacilityCode) = *n;
  } else if (word == "formatID") {
    card.FormatID = text;
  } else {
    card.WiegandData = text;
  }
  return true;
}

// Whether the column name holds "Card", any digits, then "_formatID".
bool IsFormatColumn(std::string_view name) {
  for (auto at = name.find("Card"); at != std::string_view::npos; at = name.find("Card", at + 1)) {
    auto rest = name.substr(at + 4);
    auto end = rest.find_first_not_of("0123456789");
    if (end != std::string_view::npos && rest.substr(end).starts_with("_formatID")) return true;
  }
  return false;
}

}  // namespace

// The number of format columns sets how many cards are tried, so card numbers are expected to run
// from 1 without gaps.
errors::Result<std::vector<UserCard>> UnknownCards::ToCards() const {
  int count = 0;
  for (const auto& [name, value] : columns) {
    if (IsFormatColumn(name)) ++count;
  }
  std::vector<UserCard> out;
  for (int n = 1; n <= count; ++n) {
    UserCard card;
    bool filled = false;
    for (auto word : kCardWords) {
      const rec::Any* v = Column(columns, n, word);
      if (!v) continue;
      if (v->kind() != rec::Any::Kind::String) {
        return errors::New(fmt::format("[MarshalJSON] assert {{ {} }} to string error", KindName(*v)));
      }
      auto set = SetCardValue(card, word, v->AsString());
      if (!set) return set.err();
      filled = filled || *set;
    }
    // A card without a format is dropped silently, while a bad number or a non-string value fails
    // the whole conversion.
    if (filled && card.FormatID && !card.FormatID->empty()) out.push_back(std::move(card));
  }
  return out;
}

errors::Result<std::string> UnknownCards::MarshalJSON() const {
  auto cards = ToCards();
  if (!cards) return cards.err();
  return rec::ToJson(*cards);
}

errors::Result<std::string> ImportUser::ToJson() const {
  auto cards = Cards.MarshalJSON();
  if (!cards) return cards.err();
  auto text = rec::ToJson(*this);
  if (!text) return text.err();
  std::string out = std::move(*text);
  // Reopens the object by removing its closing brace. The comma is added only if fields precede
  // it: {"a":1} becomes {"a":1,"Cards":[...]}, and {} becomes {"Cards":[...]}.
  out.pop_back();
  if (out.size() > 1) out += ',';
  out += "\"Cards\":" + *cards + "}";
  return out;
}

}  // namespace kova::models

KOVA_RECORD_INSTANCES(kova::models, UserCard, AuthData, User, ImportUser);
