/*
 * Exercises the HTTP handlers in process: static files, the Swagger document and its route
 * comparison, and the version route. Requests mostly go through Serve, which runs a handler
 * against a RecordingWriter and hands back the recorded status, headers and body. The file-server
 * tests share the kFiles table, except the one that opens the embedded store. The Swagger fixture
 * works on a real temporary file, because the handler is expected to pick up changes between
 * requests.
 */
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/handlers/http/app.h"
#include "pkg/api/handlers/http/content.h"
#include "pkg/api/handlers/http/swagger.h"
#include "pkg/api/handlers/http/version.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/api/server/router.h"
#include "pkg/logger/testing.h"

namespace kova::api::handlers::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using web::RecordingWriter;
using web::Request;

// The binary entries give their length explicitly, since a string_view built from a bare literal
// would stop at the first NUL and the font would be empty. "codepoints" and "blob" have no
// extension, so their expected types cannot come from the name.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>Kova</title>"},
    {"main.js", "console.log(1)"},
    {"styles.css", "body{}"},
    {"assets/i18n/de.json", R"({"a":"b"})"},
    {"assets/fonts/Montserrat/Montserrat-Regular.ttf", std::string_view("\0\1\0\0", 4)},
    {"assets/fonts/iconfont/codepoints", "3d_rotation e84d\n"},
    {"assets/icons/logo.svg", "<svg/>"},
    {"favicon.ico", std::string_view("\0\0\1\0", 4)},
    {"site.webmanifest", "{}"},
    {"blob", std::string_view("\xff\xfe\0", 3)},
};

// Runs one request to completion and returns the writer by value, so the result outlives the
// request. Tests that need request context, such as a language, must build the Request themselves.
RecordingWriter Serve(const web::HandlerPtr& h, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Request r(method, target);
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  RecordingWriter w;
  h->ServeHTTP(w, r);
  return w;
}

TEST(FileServer, ServesStoredFilesWithTheirTypes) {
  auto files = FileServer(std::make_shared<FileStore>(kFiles));
  struct Case {
    std::string target, type, body;
  };
  // "/" must give the same answer as "/index.html". Bodies holding NUL bytes are built with a
  // length, so the size check covers the full content.
  std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", "<!doctype html><title>Kova</title>"},
      {"/index.html", "text/html; charset=utf-8", "<!doctype html><title>Kova</title>"},
      {"/main.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/styles.css", "text/css; charset=utf-8", "body{}"},
      {"/assets/i18n/de.json", "application/json", R"({"a":"b"})"},
      {"/assets/fonts/Montserrat/Montserrat-Regular.ttf", "font/ttf", std::string("\0\1\0\0", 4)},
      {"/assets/fonts/iconfont/codepoints", "text/plain; charset=utf-8", "3d_rotation e84d\n"},
      {"/assets/icons/logo.svg", "image/svg+xml", "<svg/>"},
      {"/favicon.ico", "image/vnd.microsoft.icon", std::string("\0\0\1\0", 4)},
      {"/site.webmanifest", "application/manifest+json", "{}"},
      {"/blob", "application/octet-stream", std::string("\xff\xfe\0", 3)},
  };
  for (const auto& c : cases) {
    auto w = Serve(files, "GET", c.target);
    EXPECT_EQ(w.Status(), 200) << c.target;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
  // HEAD keeps the length GET would report, 14 for "console.log(1)", but sends no body.
  auto head = Serve(files, "HEAD", "/main.js");
  EXPECT_EQ(head.Status(), 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "14");
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, RefusesPathsOutsideTheStore) {
  auto files = FileServer(std::make_shared<FileStore>(kFiles));
  // Some of these would name a stored file once cleaned up: "/assets/../index.html" resolves to
  // index.html, yet 404 is required, so paths must not be normalised into a match. The list also
  // covers percent-encoded dots, slashes and backslashes, an encoded NUL, doubled slashes,
  // directories and a trailing slash after a file name.
  for (const std::string target :
       {"/../index.html", "/%2e%2e/index.html", "/assets/../index.html", "/assets/%2E%2E/%2e%2e/etc/passwd",
        "//etc/passwd", "/%2fetc/passwd", "/./index.html", "/assets//i18n/de.json", "/assets\\i18n\\de.json",
        "/assets%5ci18n%5cde.json", "/index.html%00.js", "/assets/", "/assets", "/apple-touch-icon.png", "/etc/passwd",
        "/assets/i18n/de.json/"}) {
    auto w = Serve(files, "GET", target);
    EXPECT_EQ(w.Status(), 404) << target;
    EXPECT_EQ(w.body, "404 page not found\n") << target;
  }
}

TEST(FileServer, AnswersRangeRequests) {
  auto files = FileServer(std::make_shared<FileStore>(kFiles));
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The file has 14 bytes, at offsets 0 to 13. "bytes=-3" means the last three, so 11-13, and an
  // end of 100 is cut to 13. A start of 14 lies just past the end and gives 416. Several ranges or
  // an unknown unit are ignored: the whole file comes back with 200 and no Content-Range.
  std::vector<Case> cases = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-100", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "invalid range: failed to overlap\n", "bytes */14"},
      {"bytes=0-1,3-4", 200, "console.log(1)", ""},
      {"items=0-1", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    auto w = Serve(files, "GET", "/main.js", {{"Range", c.range}});
    EXPECT_EQ(w.Status(), c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    EXPECT_EQ(w.headers.Get("Content-Range"), c.content_range) << c.range;
  }
}

TEST(FileServer, ServesTheApplicationBuiltIntoTheExecutable) {
  auto store = FileStore::Embedded();
  // Stops here on an empty store, since the checks below need a page.
  ASSERT_GE(store->Size(), 1u);
  auto w = Serve(FileServer(store), "GET", "/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(w.body, HasSubstr("<title>Kova</title>"));
  EXPECT_THAT(w.body, HasSubstr("<div id=\"app\">"));
}

// Gives each test a directory named after the process id, so test processes running side by side
// do not share files. TearDown removes the whole tree, including whatever a test left at Path().
class SwaggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kova-swagger-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // SetUp does not create this file, so a test starts with it missing.
  std::string Path() const { return (dir_ / "swagger.yaml").string(); }

  fs::path dir_;
};

TEST_F(SwaggerTest, ServesTheFileReadAtEachRequest) {
  auto log = std::make_shared<logger::RecordingLogger>();
  auto route = SwaggerRoute(std::make_shared<SwaggerHandler>(log, Path()));

  auto missing = Serve(route, "GET", "/swagger", {});
  // Built by hand because Serve has no way to set the context language, which selects the error
  // text.
  Request de("GET", "/swagger");
  de.context.language = "de";
  RecordingWriter missing_de;
  route->ServeHTTP(missing_de, de);
  EXPECT_EQ(missing.Status(), 500);
  EXPECT_EQ(missing.body, R"({"message":"Internal error"})");
  EXPECT_EQ(missing_de.Status(), 500);
  EXPECT_EQ(missing_de.body,
            "{\"message\":\"" + std::string(errors::cause::Text(errors::cause::InternalError, "de")) + "\"}");
  EXPECT_GE(log->Count(logger::Level::Error, "file \"" + Path() + "\" does not exist"), 1u);

  // The same handler, created before the file existed, must serve both texts in turn. The
  // temporary ofstream truncates the old text and closes at the end of its statement, so the
  // content is on disk before the request.
  for (const std::string text : {"openapi: 3.0.3\n", "openapi: 3.1.0\npaths: {}\n"}) {
    std::ofstream(Path()) << text;
    auto w = Serve(route, "GET", "/swagger");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/yaml");
    EXPECT_EQ(w.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(w.headers.Get("Last-Modified").empty());
    EXPECT_EQ(w.body, text);
    // Sends the answer's own Last-Modified back. HTTP dates carry whole seconds, so any fraction
    // in the file's time must not make it look newer.
    auto again = Serve(route, "GET", "/swagger", {{"If-Modified-Since", w.headers.Get("Last-Modified")}});
    EXPECT_EQ(again.Status(), 304);
    EXPECT_EQ(again.body, "");
  }
  fs::remove(Path());
  fs::create_directories(Path());
  EXPECT_EQ(Serve(route, "GET", "/swagger").Status(), 500);  // not a file
}

TEST(SwaggerCheck, FindsTheOperationsOfThePathsSection) {
  // Holds look-alikes that a plain text search would take for operations: "paths:" in a trailing
  // comment, "get:" inside block texts or under components, a parameter named get, and
  // "parameters" beside a method. Path keys appear bare, double-quoted and single-quoted.
  const std::string yaml = R"(openapi: 3.0.3
info:
  title: x   # paths: below is not this one
  description: |
    get: not an operation
paths:
  # a comment
  /api/users:
    get:
      parameters:
        - name: get
          in: query
      responses:
        "200":
          description: ok
    post:
      summary: "x"
  "/api/users/{userID}":
    delete: {}
    parameters: []
  '/api/quoted':
    put:
      description: >-
        post: inside a text
components:
  schemas:
    get:
      type: object
)";
  EXPECT_EQ(
      SwaggerOperations(yaml),
      (std::vector<RouteKey>{
          {"GET", "/api/users"}, {"POST", "/api/users"}, {"DELETE", "/api/users/{userID}"}, {"PUT", "/api/quoted"}}));
  // Returns the given routes that the document lacks, keeping the caller's spelling: "get" stays
  // lower case in the result.
  EXPECT_EQ(MissingFromSwagger(yaml, {{"GET", "/api/users"},
                                      {"get", "/api/users/{userID}"},
                                      {"DELETE", "/api/users/{userID}"},
                                      {"PATCH", "/api/quoted"}}),
            (std::vector<RouteKey>{{"get", "/api/users/{userID}"}, {"PATCH", "/api/quoted"}}));
  // The opposite direction: documented operations without a route. "get" covers the documented
  // GET, so method case is ignored, and the undocumented PUT "/api/x" is not reported.
  EXPECT_EQ(UnservedInSwagger(yaml, {{"get", "/api/users"}, {"DELETE", "/api/users/{userID}"}, {"PUT", "/api/x"}}),
            (std::vector<RouteKey>{{"POST", "/api/users"}, {"PUT", "/api/quoted"}}));
}

TEST(SemVerHandler, AnswersTheConfiguredVersion) {
  auto root = std::make_shared<server::Router>();
  // This test does not attach api to root, so the answers below depend on what the registration
  // adds to root.
  server::Router api("/api");
  auto handler = std::make_shared<SemVerHandler>(component::NewSemVerComponent("v1.18.0-rc.1"),
                                                 std::make_shared<logger::RecordingLogger>());
  RegisterSemVerHandlers(handler)(*root, api);
  auto w = Serve(root, "GET", "/api/version");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, R"({"version":"v1.18.0-rc.1"})");
  // A known path with another method gives 405, not 404.
  EXPECT_EQ(Serve(root, "POST", "/api/version").Status(), 405);
}

}  // namespace
}  // namespace kova::api::handlers::http
