/*
 * Turns HTTP requests on users into calls of the users component and its results into JSON
 * answers. A typical handler decodes the body or query, validates it, calls the component and maps
 * errors to a status: 400 for bad input, 500 or 404 after that. List and Page share UsersFilter
 * and ListAnswer, so they search and render alike. Deletion is audited in this file at two levels,
 * per user and per failed request; the other handlers here make no audit entry themselves.
 */
#include "pkg/api/handlers/http/users.h"
#include "pkg/api/request-context/service_context.h"

#include <cmath>

#include "pkg/api/handlers/http/request.h"
#include "pkg/api/models/users.h"
#include "pkg/dal/queries/filter/filter.h"
#include "pkg/dal/queries/option/option.h"
#include "pkg/dal/queries/option/page.h"
#include "pkg/shared/mapper/mapper.h"

namespace kova::api::handlers::http {
namespace {

using errors::cause::Code;

constexpr std::int64_t kDefaultPageSize = 20;

// An isAdmin of false still adds a clause and selects the users who are not administrators; only
// an absent value leaves the clause out.
filter::Filter UsersFilter(const std::string& search, std::optional<bool> isAdmin, const std::string& status) {
  std::vector<filter::FiltererRef> clauses{
      filter::Where(std::span<const std::string_view>(kova::models::UsersSearchPossibleValues)).Match(search)};
  if (isAdmin) clauses.push_back(filter::Where("isAdmin").Equal(*isAdmin));
  clauses.push_back(filter::Where("status").EqualNotEmpty(status));
  return filter::NewFilters(clauses);
}

// Keeps a size of zero or less away from option::PagesCount and returns the item count instead: 45
// users with size 0 give 45.
std::int64_t PagesCount(std::int64_t count, std::int64_t size) {
  return size > 0 ? option::PagesCount(count, size) : count;
}

// The page of users as list items, images as links.
responses::ProducerPtr ListAnswer(kova::models::Users users, std::int64_t page, std::int64_t size, std::int64_t count) {
  models::ListUserResponse out;
  out.Page = page;
  out.Size = size;
  out.ItemsCount = count;
  out.PagesCount = PagesCount(count, size);
  // users is taken by value because the loop rewrites each record. Images become links before the
  // mapping so that the items carry the links, and one record that cannot be mapped fails the
  // whole list.
  for (auto& u : users) {
    u.ReplaceImagesByLink();
    models::ListUserItem item;
    if (auto err = shared::mapper::MapStructThroughJSON(u, item)) return responses::Fail(500, err);
    out.Users.push_back(std::move(item));
  }
  auto json = shared::record::ToJson(out);
  if (!json) return responses::Fail(500, json.err());
  return responses::OK(responses::Json{*json});
}

}  // namespace

void UserHandler::audit(const context::Context& ctx, const kova::models::Resourcer& resource,
                        const component::AuditValue& old_value, const component::AuditValue& new_value,
                        const kova::models::AuditAction& action, const responses::ProducerPtr& answer) {
  // Only a 200 counts as success; a null answer is recorded as failed. An error from the audit
  // component is logged below and does not reach the client.
  const auto& result = answer && answer->HTTPCode() == 200 ? component::kSuccess : component::kFailed;
  if (auto err = audit_->Create(ctx, resource, old_value, new_value, action, result)) {
    component::LogAuditFailure(logger_, err);
  }
}

responses::ProducerPtr UserHandler::Create(web::ResponseWriter&, web::Request& r) {
  models::CreateUserRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  // The request becomes a User by way of JSON, so the two types must agree on field names. The
  // password is handed to the component separately. The input has passed validation by now, which
  // is why a conversion failure is 500 and not 400.
  auto json = in.MarshalJSON();
  if (!json) return responses::Fail(500, json.err());
  kova::models::User user;
  if (auto err = shared::record::FromJson(*json, user)) return responses::Fail(500, errors::Wrap(err));
  if (auto err = users_->Create(ctx, user, in.Password)) return responses::Fail(500, err);
  // The ID is read after the component's Create has run, so this must stay below that call.
  auto out = shared::record::ToJson(models::CreateUserResponse{user.ID});
  if (!out) return responses::Fail(500, out.err());
  return responses::OK(responses::Json{*out});
}

responses::ProducerPtr UserHandler::List(web::ResponseWriter&, web::Request& r) {
  models::ListUserRequest q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, q)) return responses::Fail(400, err);
  // A page of zero or less means the first one, while size goes through unchanged, unlike in Page,
  // which puts a default in its place.
  const std::int64_t page = q.Pagination.Page > 0 ? q.Pagination.Page : 1;
  const std::int64_t size = q.Pagination.Size;
  auto f = UsersFilter(q.Search, q.IsAdmin, q.Status);
  auto o = option::NewFindOptions(
      option::Sort(q.Sort).Match(std::span<const std::string_view>(kova::models::UsersSortPossibleValues)),
      option::Page(page, size));
  auto users = users_->List(ctx, f, o);
  if (!users) return responses::Fail(500, users.err());
  // Uses the same filter as the list but no paging options, so the total covers all matches and
  // not just this page.
  auto count = users_->Count(ctx, f);
  if (!count) return responses::Fail(500, count.err());
  return ListAnswer(std::move(*users), page, size, *count);
}

responses::ProducerPtr UserHandler::BulkUpdate(web::ResponseWriter&, web::Request& r) {
  models::UpdateUsersRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  if (auto err = users_->UpdateUsers(ctx, std::move(in))) return responses::Fail(500, err);
  return responses::OK();
}

responses::ProducerPtr UserHandler::Delete(web::ResponseWriter&, web::Request& r) {
  auto ctx = rc::ServiceContext(r);
  auto answer = deleteUsers(r, ctx);
  // Adds one entry without a resource when the request as a whole fails, on top of the entries per
  // user that deleteUsers may have made.
  if (answer->HTTPCode() != 200) audit(ctx, component::NoResource(), nullptr, nullptr, component::kDeleteUser, answer);
  return answer;
}

responses::ProducerPtr UserHandler::deleteUsers(web::Request& r, const context::Context& ctx) {
  models::DeleteManyRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  auto users = users_->GetByIDs(ctx, in.IDs);
  if (!users) return responses::Fail(500, users.err());
  // IDs that match no user are not an error: the answer is 200 and no audit entry is made.
  if (users->empty()) return responses::OK();
  auto failed = users_->Delete(ctx, *users, std::nullopt);
  if (!failed) return responses::Fail(500, failed.err());
  errors::ErrorsRef kept;
  // The component returns the IDs it could not delete. With users A, B and C and B returned, A and
  // C are recorded as success and B as failed; kept then holds one error, the answer is 500, and
  // Delete adds its own entry.
  for (const auto& u : *users) {
    bool ok = std::find(failed->begin(), failed->end(), u.ID) == failed->end();
    if (!ok) {
      kept =
          errors::Append(kept, errors::WithCause(errors::Wrapf(errors::format::UserUpdatedFailed, {"UserID", u.UserID}),
                                                 Code::DeviceNotRespond));
    }
    auto result = ok ? component::kSuccess : component::kFailed;
    // Here, unlike in audit(), an entry that cannot be made ends the request with 500.
    if (auto err = audit_->Create(ctx, component::Resource(&u), nullptr, nullptr, component::kDeleteUser, result)) {
      return responses::Fail(500, err);
    }
  }
  if (kept) return responses::Fail(500, kept);
  return responses::OK();
}

responses::ProducerPtr UserHandler::GetSelf(web::ResponseWriter&, web::Request& r) {
  const auto* user = r.context.user.get();
  if (!user) return responses::Fail(500, errors::Cause(Code::UserNotFound));
  // Passes a copy, so replacing the images does not touch the record held by the request context.
  return UserAnswer(*user);
}

responses::ProducerPtr UserHandler::Get(web::ResponseWriter&, web::Request& r) {
  auto user = users_->GetOne(rc::ServiceContext(r), filter::ByID(r.Var("userID")));
  if (!user) return responses::Fail(500, user.err());
  if (!*user) return responses::Fail(404, errors::Cause(Code::UserNotFound));
  return UserAnswer(std::move(**user));
}

responses::ProducerPtr UserHandler::Update(web::ResponseWriter&, web::Request& r) {
  models::UpdateUserRequest in;
  if (auto err = DecodeBody(r, in)) return responses::Fail(400, err);
  // The ID in the path replaces one from the body, and is set before validation so that the
  // validator sees the final value.
  in.ID = r.Var("userID");
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, in)) return responses::Fail(400, err);
  if (auto err = users_->UpdateUser(ctx, std::move(in))) {
    return responses::Fail(errors::IsCause(err, {Code::UserNotFound}) ? 404 : 500, err);
  }
  return responses::OK();
}

responses::ProducerPtr UserHandler::Page(web::ResponseWriter&, web::Request& r) {
  models::QueryUserPageRequest q;
  if (auto err = DecodeQuery(r, q)) return responses::Fail(400, err);
  auto ctx = rc::ServiceContext(r);
  if (auto err = validator_->Struct(ctx, q)) return responses::Fail(400, err);
  // Without a positive size the default applies, and the same value goes to the component and to
  // the answer, so page number and page count agree.
  const std::int64_t size = q.Pagination.Size > 0 ? q.Pagination.Size : kDefaultPageSize;
  auto page = users_->Page(ctx, r.Var("userID"), size, UsersFilter(q.Search, std::nullopt, ""));
  if (!page) return responses::Fail(500, page.err());
  return ListAnswer(std::move(page->users), page->page, size, page->total);
}

server::RouteTable RegisterUsersHandlers(std::shared_ptr<UserHandler> h) {
  return [h = std::move(h)](server::Router&, server::Router& api) {
    api.Handle("/users", Bind(h, &UserHandler::Create)).Methods({"POST"});
    api.Handle("/users", Bind(h, &UserHandler::List)).Methods({"GET"});
    api.Handle("/users", Bind(h, &UserHandler::BulkUpdate)).Methods({"PUT"});
    api.Handle("/users/delete", Bind(h, &UserHandler::Delete)).Methods({"POST"}).BodyLimit(models::kIDListBodyLimit);
    // This path also fits the template /users/{userID} with userID as self, so keep it above that
    // route.
    api.Handle("/users/self", Bind(h, &UserHandler::GetSelf)).Methods({"GET"}).BeforePasswordChange();
    api.Handle("/users/changePassword", Bind(h, &UserHandler::ChangePassword)).Methods({"PUT"}).BeforePasswordChange();
    api.Handle("/users/export", Bind(h, &UserHandler::Export)).Methods({"GET"});
    // The limit given to the router is the one Import passes to the component: the default of 30
    // gives 30 << 20 = 31457280 bytes.
    api.Handle("/users/import", Bind(h, &UserHandler::Import)).Methods({"POST"}).StreamBody(h->ImportLimit());
    api.Handle("/users/{userID}", Bind(h, &UserHandler::Get)).Methods({"GET"});
    api.Handle("/users/{userID}", Bind(h, &UserHandler::Update)).Methods({"PUT"});
    api.Handle("/users/{userID}/page", Bind(h, &UserHandler::Page)).Methods({"GET"});
    api.Handle("/users/{userID}/avatar/{size}", Bind(h, &UserHandler::GetAvatar)).Methods({"GET"});
    api.Handle("/users/{userID}/avatar", Bind(h, &UserHandler::SetAvatar)).Methods({"PUT"});
    api.Handle("/users/{userID}/iris-image/{position}", Bind(h, &UserHandler::GetIris)).Methods({"GET"});
  };
}

}  // namespace kova::api::handlers::http
