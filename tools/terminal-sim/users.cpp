/*
 * Keeps the users in a list that holds their order, with one map from user id to list position and
 * a multimap from card key to user id. Every change of a user takes its old card keys out of the
 * multimap and puts the new ones in, so CardTaken can answer without walking the users.
 */
#include "tools/terminal-sim/users.h"

#include <vector>

namespace kova::tools::terminalsim {

namespace json = boost::json;

namespace {

// "formatID/cardID" of a card; empty for an entry that is no card.
std::string CardKey(const json::value& card) {
  if (!card.is_object()) return "";
  const auto& c = card.as_object();
  auto id = c.if_contains("cardID");
  if (!id || id->is_null()) return "";
  auto format = c.if_contains("formatID");
  // Format W26 with the number 7 gives W26/7. The id is serialized as JSON, so the string "7"
  // keeps its quotes and is a different card; a missing format leaves the part before the slash
  // empty.
  return (format && format->is_string() ? std::string(format->as_string()) : "") + "/" + json::serialize(*id);
}

std::vector<std::string> CardKeys(const json::object& user) {
  std::vector<std::string> keys;
  auto cards = user.if_contains("cards");
  if (!cards || !cards->is_array()) return keys;
  for (const auto& card : cards->as_array()) {
    if (auto key = CardKey(card); !key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

const json::object* UserStore::Find(std::string_view userID) const {
  auto it = byID_.find(userID);
  return it == byID_.end() ? nullptr : &it->second->user;
}

void UserStore::Put(std::string_view userID, json::object user) {
  auto it = byID_.find(userID);
  if (it == byID_.end()) {
    entries_.push_back({std::string(userID), std::move(user)});
    it = byID_.emplace(std::string(userID), std::prev(entries_.end())).first;
  } else {
    // Must come before the assignment: Unindex works out the keys from the cards still stored in
    // the entry.
    Unindex(*it->second);
    it->second->user = std::move(user);
  }
  Index(*it->second);
}

void UserStore::Erase(std::string_view userID) {
  auto it = byID_.find(userID);
  if (it == byID_.end()) return;
  Unindex(*it->second);
  // Erasing from a list leaves the other positions held in byID_ valid.
  entries_.erase(it->second);
  byID_.erase(it);
}

bool UserStore::CardTaken(const json::object& user, std::string_view userID) const {
  for (const auto& key : CardKeys(user)) {
    auto [first, last] = byCard_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second != userID) return true;
    }
  }
  return false;
}

json::array UserStore::All() const {
  json::array out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.user);
  return out;
}

void UserStore::Unindex(const Entry& entry) {
  for (const auto& key : CardKeys(entry.user)) {
    auto [first, last] = byCard_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      if (it->second == entry.id) {
        // One row goes per listed key, so a card listed twice loses both its rows over two passes.
        // The break is needed because the erased iterator can't be advanced.
        byCard_.erase(it);
        break;
      }
    }
  }
}

void UserStore::Index(const Entry& entry) {
  for (auto& key : CardKeys(entry.user)) byCard_.emplace(std::move(key), entry.id);
}

}  // namespace kova::tools::terminalsim
