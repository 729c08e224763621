#pragma once
// Paging of lists: the one place where a page's skip and the count of pages are computed.
#include <cstdint>

#include "pkg/dal/queries/option/option.h"

namespace kova::dal::queries::option {

// The records of page `page` (from 1) of `size`: skip (page - 1) x size, limit size; nothing is
// set for a size below 1. A page that starts past the largest skip selects nothing, whatever the
// product would be.
FinderRef Page(std::int64_t page, std::int64_t size);
// The pages of `size` that `count` records fill, rounded up; 0 for a size below 1.
std::int64_t PagesCount(std::int64_t count, std::int64_t size);

}  // namespace kova::dal::queries::option
