#pragma once
// What one source address may do through check-ins: a few at a time, and a few new terminal
// records that have not passed their challenge (unproven). Kept in memory.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kova::component {

class CheckInBounds {
 public:
  CheckInBounds(std::size_t at_once, std::size_t unproven) : at_once_(at_once), unproven_(unproven) {}

  // A place taken while it lives; released when it goes.
  class Place {
   public:
    Place(CheckInBounds* owner, std::string source, bool record)
        : owner_(owner), source_(std::move(source)), record_(record) {}
    Place(Place&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), source_(std::move(other.source_)), record_(other.record_) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place();
    // For a new record's place: the record `id` stays listed as unproven.
    void Keep(const std::string& id);

   private:
    CheckInBounds* owner_;
    std::string source_;
    bool record_;
  };

  // A check-in from `source`; none while it has as many under way as it may.
  std::optional<Place> Enter(const std::string& source);
  // Room for one more unproven record of `source`; none while it has as many as it may.
  std::optional<Place> Reserve(const std::string& source);
  // The unproven records listed for `source`.
  std::vector<std::string> Listed(const std::string& source);
  // Lists only those of `source`'s records that are still unproven.
  void Keep(const std::string& source, const std::vector<std::string>& still);
  // The record has passed its challenge.
  void Proven(const std::string& id);

 private:
  struct Address {
    std::size_t running = 0;
    std::size_t reserved = 0;
    std::deque<std::string> unproven;
  };
  void Release(const std::string& source, bool record);
  void Tidy(std::map<std::string, Address>::iterator it);

  const std::size_t at_once_;
  const std::size_t unproven_;
  std::mutex mu_;
  std::map<std::string, Address> addresses_;
};

// The host part of a peer address ("1.2.3.4:5", "[::1]:5").
std::string HostOf(const std::string& remote_addr);

}  // namespace kova::component
