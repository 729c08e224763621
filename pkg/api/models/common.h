#pragma once
// Shared pieces of the REST payload records.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/shared/record/record.h"

namespace kova::api::models {

namespace rec = shared::record;

// The most ids a request may name (every id list of a body is bounded by it), and the largest
// body of a route that takes such a list: room for that many record ids with their quotes and
// commas, and for the rest of the request. A query on as many ids stays well inside the
// database's 16 MiB document, and the body is refused before it is read.
inline constexpr std::uint32_t kMaxIDs = 100000;
inline constexpr std::uint64_t kIDListBodyLimit = std::uint64_t{kMaxIDs} * 32 + (64 << 10);

// Paging of list queries; an absent or zero page or size means the handler's default.
struct PaginationRequest {
  std::int64_t Page = 0;
  std::int64_t Size = 0;
  static constexpr auto fields =
      rec::Fields(rec::F<&PaginationRequest::Page>("Page").query("page").rule("omitempty,gte=1"),
                  rec::F<&PaginationRequest::Size>("Size").query("size").rule("omitempty,gte=1"));
};

// Body of the bulk deletions: the ids to delete.
struct DeleteManyRequest {
  std::vector<std::string> IDs;
  static constexpr auto fields = rec::Fields(rec::F<&DeleteManyRequest::IDs>("ids").nullable().max_items(kMaxIDs));
};

// The field table of a page of results: the list member `Items` under "items", then the members
// Page, Size, ItemsCount and PagesCount of the same record.
template <auto Items>
constexpr auto PageFields() {
  using R = typename decltype(rec::F<Items>({}))::Record;
  return rec::Fields(rec::F<Items>("items"), rec::F<&R::Page>("page"), rec::F<&R::Size>("size"),
                     rec::F<&R::ItemsCount>("itemsCount"), rec::F<&R::PagesCount>("pagesCount"));
}

// A record's id and display name, as answers show what they refer to.
template <class Tag>
struct IDName {
  std::string ID;
  std::string Name;
  static constexpr auto fields = rec::Fields(rec::F<&IDName::ID>("id"), rec::F<&IDName::Name>("name"));
};

// A number of records.
template <class Tag>
struct CountResponse {
  std::int64_t Count = 0;
  static constexpr auto fields = rec::Fields(rec::F<&CountResponse::Count>("count"));
};

// A new record's id.
struct IDResponse {
  std::string ID;
  static constexpr auto fields = rec::Fields(rec::F<&IDResponse::ID>("id"));
};

}  // namespace kova::api::models

KOVA_RECORD_EXTERNS(kova::api::models, PaginationRequest, DeleteManyRequest, IDResponse);
