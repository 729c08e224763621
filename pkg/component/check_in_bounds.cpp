/*
 * Keeps, for each source address, a count of check-ins under way, a count of reserved places for
 * new records and a list of unproven record IDs. Enter and Reserve hand out a Place, and its
 * destructor gives the count back through Release. All access to the map is made under mu_, and an
 * address is dropped once its counts and list are empty.
 */
#include "pkg/component/check_in_bounds.h"

#include <algorithm>

namespace kova::component {

CheckInBounds::Place::~Place() {
  // A place that was moved from has a null owner_, so the count is given back once.
  if (owner_) owner_->Release(source_, record_);
}

void CheckInBounds::Place::Keep(const std::string& id) {
  if (!owner_ || !record_) return;
  std::lock_guard lock(owner_->mu_);
  // The reservation is still held at this point, so the record counts twice until the Place goes.
  owner_->addresses_[source_].unproven.push_back(id);
}

std::optional<CheckInBounds::Place> CheckInBounds::Enter(const std::string& source) {
  std::lock_guard lock(mu_);
  auto& a = addresses_[source];
  // A limit of 0 is treated as 1, so an address can always have one check-in under way.
  if (a.running >= std::max<std::size_t>(at_once_, 1)) return std::nullopt;
  ++a.running;
  // The temporary dies while mu_ is still locked. Moving from it clears its owner_, so its
  // destructor does not call Release and lock mu_ again.
  return Place(this, source, false);
}

std::optional<CheckInBounds::Place> CheckInBounds::Reserve(const std::string& source) {
  std::lock_guard lock(mu_);
  auto& a = addresses_[source];
  if (a.unproven.size() + a.reserved >= unproven_) return std::nullopt;
  ++a.reserved;
  return Place(this, source, true);
}

std::vector<std::string> CheckInBounds::Listed(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(source);
  if (it == addresses_.end()) return {};
  return {it->second.unproven.begin(), it->second.unproven.end()};
}

void CheckInBounds::Keep(const std::string& source, const std::vector<std::string>& still) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(source);
  if (it == addresses_.end()) return;
  std::erase_if(it->second.unproven,
                [&](const std::string& id) { return std::find(still.begin(), still.end(), id) == still.end(); });
  Tidy(it);
}

void CheckInBounds::Proven(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    std::erase(it->second.unproven, id);
    // Tidy may erase the current entry, so the next one is fetched first.
    auto next = std::next(it);
    Tidy(it);
    it = next;
  }
}

void CheckInBounds::Release(const std::string& source, bool record) {
  std::lock_guard lock(mu_);
  auto it = addresses_.find(source);
  if (it == addresses_.end()) return;
  --(record ? it->second.reserved : it->second.running);
  Tidy(it);
}

// An address with nothing under way and nothing listed is forgotten.
void CheckInBounds::Tidy(std::map<std::string, Address>::iterator it) {
  const Address& a = it->second;
  if (a.running == 0 && a.reserved == 0 && a.unproven.empty()) addresses_.erase(it);
}

std::string HostOf(const std::string& remote_addr) {
  if (!remote_addr.empty() && remote_addr.front() == '[') {
    auto close = remote_addr.find(']');
    return close == std::string::npos ? remote_addr : remote_addr.substr(1, close - 1);
  }
  auto colon = remote_addr.rfind(':');
  return colon == std::string::npos ? remote_addr : remote_addr.substr(0, colon);
}

}  // namespace kova::component
