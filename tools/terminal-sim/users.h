#pragma once
// The users a simulated terminal holds, in the order they came, found by id and by card.
#include <boost/json.hpp>

#include <list>
#include <map>
#include <string>
#include <string_view>

namespace kova::tools::terminalsim {

class UserStore {
 public:
  // The user of `userID`; null when there is none.
  const boost::json::object* Find(std::string_view userID) const;
  // Stores `user` under `userID`: it replaces a user of that id where it stands, else it goes last.
  void Put(std::string_view userID, boost::json::object user);
  void Erase(std::string_view userID);
  // Whether a user other than `userID` holds one of the cards of `user`.
  bool CardTaken(const boost::json::object& user, std::string_view userID) const;
  boost::json::array All() const;

 private:
  struct Entry {
    std::string id;
    boost::json::object user;
  };
  using Entries = std::list<Entry>;

  void Unindex(const Entry& entry);
  void Index(const Entry& entry);

  Entries entries_;
  std::map<std::string, Entries::iterator, std::less<>> byID_;
  std::multimap<std::string, std::string, std::less<>> byCard_;  // card key -> user id
};

}  // namespace kova::tools::terminalsim
