/*
 * Turns error codes and endpoints into text; IPv6 addresses get brackets, as in "[::1]:80", so
 * that the port's colon stands apart.
 */
#include "pkg/api/server/loop_bridge.h"

#include <fmt/format.h>

namespace kova::api::server {

errors::error Fail(std::string_view what, const beast::error_code& ec) {
  return errors::New(fmt::format("{}: {}", what, ec.message()));
}

std::string EndpointText(const tcp::endpoint& e) {
  auto a = e.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), e.port()) : fmt::format("{}:{}", a.to_string(), e.port());
}

}  // namespace kova::api::server
