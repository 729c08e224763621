/*
 * Emits the members that the header's extern template keeps other units from instantiating.
 */
#include "pkg/api/server/http_fields.h"

template class boost::beast::http::basic_fields<std::allocator<char>>;
