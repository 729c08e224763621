#pragma once
// The short names the handlers give the packages they call.

namespace kova::api::server::http {}
namespace kova::api::request_context {}
namespace kova::dal::queries::filter {}
namespace kova::dal::queries::option {}
namespace kova::dal::queries::update {}
namespace kova::integrations::models {}

namespace kova::api::handlers::http {

namespace web = server::http;
namespace rc = request_context;
namespace filter = dal::queries::filter;
namespace option = dal::queries::option;
namespace update = dal::queries::update;
namespace im = integrations::models;

}  // namespace kova::api::handlers::http
