// The user export and import routes.
#include <fmt/format.h>

#include "pkg/api/handlers/http/download.h"
#include "pkg/api/handlers/http/multipart.h"
#include "pkg/api/handlers/http/request.h"
#include "pkg/api/handlers/http/users.h"
#include "pkg/api/models/users.h"
#include "pkg/api/request-context/service_context.h"

namespace kova::api::handlers::http {
namespace {

using errors::cause::Code;

}  // namespace

// Validation comes before the extension is used, since it goes into the content type, the file
// name and the export call alike.
responses::ProducerPtr UserHandler::Export(web::ResponseWriter& w, web::Request& r) {
  models::ExportUsersQuery q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  auto ctx = request_context::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, q)) return responses::Fail(400, err);
  const std::string name = fmt::format("exported_users_{}.{}", NowSeconds(), q.ExtensionType);
  // The callback borrows ctx and q by reference, so it must have finished before this method
  // returns.
  return SendFile(
      w, engine_->ContentType(q.ExtensionType), name,
      [&](io_engine::Writer& out) { return users_->Export(ctx, out, q.ExtensionType, q.UserIds); }, logger_);
}

// Reads the upload as a stream: only the first part is opened, and the component takes the file
// straight from it.
responses::ProducerPtr UserHandler::Import(web::ResponseWriter&, web::Request& r) {
  auto ctx = request_context::ServiceContext(r);
  auto part = FirstPart::Open(r);
  if (!part) {
    // Only the size error goes on to the audit entry below; other failures to open the part are
    // answered with 500 at once.
    if (!errors::Is(part.err(), io_engine::ErrTooLarge())) return responses::Fail(500, errors::Wrap(part.err()));
    // A body over the limit before its file begins (one that declared its length): refused as an
    // import that passed the limit.
    auto answer = responses::Fail(500, errors::Cause(Code::SizeLimit));
    audit(ctx, component::NoResource(), nullptr, nullptr, component::kImportUsers, answer);
    return answer;
  }
  // A first part with another name is refused without looking at later parts, so the client must
  // send the file first.
  if ((*part)->name() != "file") return responses::Fail(500, errors::Wrap(errors::New("http: no such file")));
  if (auto err = users_->Import(ctx, **part, static_cast<std::int64_t>(ImportLimit())))
    return responses::Fail(500, err);
  return responses::OK();
}

}  // namespace kova::api::handlers::http
