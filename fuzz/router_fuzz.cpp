// The router with its clean-path and trailing-slash redirects: no request ends it, and following
// a redirect never leads to another clean-path redirect nor back to where it came from.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/router.h"

namespace server = kova::api::server;
namespace http = kova::api::server::http;

namespace {

// Under StrictSlash, "/users" is registered without a trailing slash and "/dashboard/" with one,
// so both kinds of mismatch can come up. Each handler captures its name by value, since the
// parameter is gone once named returns.
std::shared_ptr<server::Router> Routes() {
  auto named = [](std::string name) {
    return http::HandlerFunc([name](http::ResponseWriter& w, http::Request&) { (void)w.Write(name); });
  };
  auto api = std::make_shared<server::Router>("/api");
  api->StrictSlash(true);
  api->Handle("/users", named("users")).Methods({"GET", "POST"});
  api->Handle("/users/{userID}", named("user")).Methods({"GET"});
  api->Handle("/users/{userID}/avatar/{size}", named("avatar")).Methods({"GET"});
  api->Handle("/dashboard/", named("dashboard")).Methods({"GET"});
  api->Handle("/devices/{deviceID}/firmware", named("firmware")).Methods({"POST"}).StreamBody(1 << 20);
  api->Handle("/ws", named("ws")).WebSocket();
  auto root = std::make_shared<server::Router>();
  root->Handle("/api/version", named("version")).Methods({"GET"});
  root->PathPrefix("/api", api);
  root->PathPrefix("/", named("files"));
  return root;
}

// Returns the status and overwrites location with the answer's Location header, so each hop needs
// its own string if the earlier one is still to be compared.
int Serve(server::Router& router, const std::string& method, const std::string& target, std::string& location) {
  http::Request r(method, target);
  (void)router.Needs(r);
  http::RecordingWriter w;
  router.ServeHTTP(w, r);
  location = w.headers.Get("Location");
  return w.Status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto router = Routes();
  std::string input(reinterpret_cast<const char*>(data), size);
  // Only the first blank splits: "POST api/users" becomes method POST and target "/api/users".
  // Without a blank the whole input is the target of a GET.
  auto blank = input.find(' ');
  std::string method = blank == std::string::npos ? "GET" : input.substr(0, blank);
  std::string target = "/" + (blank == std::string::npos ? input : input.substr(blank + 1));
  std::string location;
  if (Serve(*router, method, target, location) != 301) return 0;
  // The redirect must stay on this host. A Location starting with "//" would be read by browsers
  // as naming another host, while a bare "/" is fine.
  if (location.empty() || location[0] != '/' || (location.size() > 1 && location[1] == '/')) std::abort();
  std::string again;
  if (Serve(*router, method, location, again) != 301) return 0;
  // A second redirect may only be the trailing slash's, and leads nowhere further.
  if (again == location || again == target) std::abort();
  std::string third;
  // Two redirects in a row are the most allowed, one for the path and one for the slash; a third
  // aborts.
  if (Serve(*router, method, again, third) == 301) std::abort();
  return 0;
}
