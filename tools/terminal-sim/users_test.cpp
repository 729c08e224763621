/*
 * Checks the user store through its public calls only: first that the order of arrival survives
 * replacing and erasing, then that card ownership follows each update and removal. User builds the
 * JSON records and IDs reduces the store to its order, so a test can compare whole lists.
 */
#include "tools/terminal-sim/users.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::tools::terminalsim {
namespace {

namespace json = boost::json;

json::object User(const std::string& id, const std::vector<int>& cards = {}, const std::string& name = "") {
  json::array list;
  for (int c : cards) list.push_back(json::object{{"formatID", "W26"}, {"cardID", c}});
  json::object u{{"userID", id}, {"cards", std::move(list)}};
  if (!name.empty()) u["firstName"] = name;
  return u;
}

std::vector<std::string> IDs(const UserStore& s) {
  std::vector<std::string> out;
  for (const auto& u : s.All()) out.emplace_back(u.at("userID").as_string());
  return out;
}

TEST(UserStore, KeepsArrivalOrderAcrossReplaceAndErase) {
  UserStore s;
  for (const char* id : {"a", "b", "c"}) s.Put(id, User(id));
  // Replacing the first user shows both effects at once: the new name is stored and the position
  // is kept. Erasing b and adding it again below moves it to the end instead.
  s.Put("a", User("a", {}, "Ada"));
  EXPECT_EQ(IDs(s), (std::vector<std::string>{"a", "b", "c"})) << "a replaced user stays where it stood";
  EXPECT_EQ(s.Find("a")->at("firstName"), "Ada");
  s.Erase("b");
  s.Erase("nobody");
  s.Put("b", User("b"));
  EXPECT_EQ(IDs(s), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(s.Find("gone"), nullptr);
}

// The card index follows every change of the users that hold the cards.
TEST(UserStore, CardHoldersFollowChanges) {
  UserStore s;
  s.Put("a", User("a", {7, 8}));
  s.Put("b", User("b", {9}));
  // One held card is enough: 1 is free, but 8 is the second card of a.
  EXPECT_TRUE(s.CardTaken(User("x", {1, 8}), "x"));
  EXPECT_FALSE(s.CardTaken(User("a", {7, 8}), "a")) << "a user's own cards are not taken";

  s.Put("a", User("a", {7}));
  EXPECT_FALSE(s.CardTaken(User("x", {8}), "x")) << "a card dropped by an update is free";
  EXPECT_TRUE(s.CardTaken(User("x", {7}), "x"));
  s.Erase("a");
  EXPECT_FALSE(s.CardTaken(User("x", {7}), "x")) << "the cards of a removed user are free";
  EXPECT_TRUE(s.CardTaken(User("x", {9}), "x"));

  // Both ways an entry can lack a key: an object whose cardID is null, and a bare number that is
  // no object.
  json::object odd{{"userID", "c"}, {"cards", json::array{json::object{{"formatID", "W26"}, {"cardID", nullptr}}, 5}}};
  s.Put("c", odd);
  EXPECT_FALSE(s.CardTaken(odd, "x")) << "entries without a card id hold nothing";
}

}  // namespace
}  // namespace kova::tools::terminalsim
