/*
 * Runs requests through the whole chain against a recording logger and a recording writer, then
 * checks both sides: what the handler saw and what was logged or answered. A Rig holds the state
 * of one run, and its Serve puts a handler with declared route needs behind the chain. Most
 * expectations rest on the order of debug lines: the request line comes first, then a failure's
 * body, then the response line with an empty message.
 */
#include "pkg/api/server/chain.h"

#include <gtest/gtest.h>

#include "pkg/api/decoder/decoder.h"
#include "pkg/api/server/http/testing.h"
#include "pkg/logger/testing.h"

namespace kova::api::server {
namespace {

using logger::Level;

using http::StringSource;

// Gives the first value under the name. A missing field is nullopt, which compares unequal to any
// value, so an expectation on it fails instead of crashing.
std::optional<logger::FieldValue> Field(const logger::Entry& e, const std::string& name) {
  for (const auto& [k, v] : e.fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// A route's handler with what the route declares.
class Declared final : public http::Handler {
 public:
  Declared(http::HandlerFn fn, http::RouteNeeds needs) : fn_(std::move(fn)), needs_(needs) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { fn_(w, r); }
  http::RouteNeeds Needs(const http::Request&) const override { return needs_; }

 private:
  http::HandlerFn fn_;
  http::RouteNeeds needs_;
};

// Log, writer and flags accumulate, so every case makes a fresh Rig; a reused one would shift the
// positions in Debug().
struct Rig {
  std::shared_ptr<logger::RecordingLogger> log = std::make_shared<logger::RecordingLogger>();
  http::RecordingWriter w;
  bool called = false;
  std::string seen_body;

  void Serve(http::Request& r, http::HandlerFn fn, http::RouteNeeds needs = {}) {
    // The lambda refers to this Rig, so the handler must not outlive it; the chain is built and
    // dropped within Serve.
    auto next = std::make_shared<Declared>(
        [&, fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
          called = true;
          fn(w, r);
        },
        needs);
    // The chain options stay at their defaults, so `typed_json` is off in these tests.
    WithMiddleware(next, log)->ServeHTTP(w, r);
  }
  std::vector<std::string> Debug() const { return log->Messages(Level::Debug); }
};

// The address is fixed because the expected log lines spell it out.
std::unique_ptr<http::Request> Post(const std::string& target, std::string body) {
  auto r = std::make_unique<http::Request>("POST", target);
  r->remote_addr = "10.0.0.9:5123";
  r->SetBodySource(std::make_unique<StringSource>(std::move(body)));
  return r;
}

TEST(Chain, FillsTheRequestContext) {
  // The empty string stands for a request without the header, which must leave the context's
  // language empty.
  for (std::string lang : {"de", ""}) {
    Rig run;
    http::Request r("GET", "/api/users?x=1");
    r.remote_addr = "1.2.3.4:5";
    if (!lang.empty()) r.headers.Add("X-Language", lang);
    run.Serve(r, [&](http::ResponseWriter&, http::Request& r) {
      EXPECT_EQ(r.context.language, lang);
      ASSERT_NE(r.context.decoder, nullptr);
      r.context.Logger()->Info("inside");
    });
    auto entries = run.log->Entries();
    // The handler's own record is found by its message, since the chain logs other entries around
    // it. The ASSERT below must precede the field checks, which dereference the iterator.
    auto inside = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.message == "inside"; });
    ASSERT_NE(inside, entries.end());
    EXPECT_EQ(Field(*inside, "method"), logger::FieldValue(std::string("1.2.3.4:5 GET /api/users?x=1")));
    EXPECT_EQ(Field(*inside, "middleware"), logger::FieldValue(std::string("NewAppHandler")));
  }
}

TEST(Chain, LogsRequestBodiesRedacted) {
  // The cases cover keys in other letter case, keys inside nested objects and arrays, and values
  // that are an object or null, which are replaced whole. A body that isn't valid JSON is logged
  // by its length alone: `{"password":"p"` lacks its closing brace and counts 15 bytes.
  struct Case {
    std::string body;
    std::string logged;
  } cases[] = {
      {R"({"userName":"ann","password":"p1"})", R"({"userName":"ann","password":"[REDACTED]"})"},
      {R"({"a":{"newPassword":"x","list":[{"Token":"t","n":1}]},"PassPhrase":"s"})",
       R"({"a":{"newPassword":"[REDACTED]","list":[{"Token":"[REDACTED]","n":1}]},"PassPhrase":"[REDACTED]"})"},
      {R"({"currentPassword":{"deep":1},"resetToken":null})",
       R"({"currentPassword":"[REDACTED]","resetToken":"[REDACTED]"})"},
      {R"({"a":{"secret":"s","apiKey":"k"},"irisTemplate":"T","faceImage":"I"})",
       R"({"a":{"secret":"[REDACTED]","apiKey":"[REDACTED]"},"irisTemplate":"[REDACTED]","faceImage":"[REDACTED]"})"},
      {R"({"password":"p")", "15 bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Rig run;
    auto r = Post("/api/login", c.body);
    run.Serve(*r, [&](http::ResponseWriter&, http::Request& r) { run.seen_body = r.Body(); });
    // Redaction applies to the log only; the handler must get the body byte for byte.
    EXPECT_EQ(run.seen_body, c.body);
    auto debug = run.Debug();
    ASSERT_FALSE(debug.empty());
    // The request line is written before the handler runs, hence index 0.
    EXPECT_EQ(debug[0], "Addr: 10.0.0.9:5123, Method: POST, URL: /api/login, Body: " + c.logged + "\nFields:");
  }
}

TEST(Chain, LeavesStreamedBodiesToTheHandler) {
  for (bool streamed : {true, false}) {
    Rig run;
    auto r = Post("/api/devices/firmware", R"({"password":"secret"})");
    run.Serve(*r,
              [&](http::ResponseWriter&, http::Request& r) {
                // When streamed, the source must still be unread on arrival; otherwise the chain
                // has already read it to the end.
                EXPECT_EQ(r.BodyDone(), !streamed);
                char buf[64];
                // ReadSome must give the same bytes from the source or from the buffered body. The
                // 21 bytes fit the 64-byte buffer, so one read is enough.
                auto n = r.ReadSome(buf, sizeof buf);
                ASSERT_TRUE(n.ok());
                run.seen_body.assign(buf, *n);
              },
              {.stream_limit = streamed ? std::optional<std::uint64_t>(100) : std::nullopt});
    EXPECT_EQ(run.seen_body, R"({"password":"secret"})") << streamed;
    // The "\nFields:" literal joins the second branch only, as the line for a streamed body ends
    // after its notice.
    EXPECT_EQ(run.Debug()[0], "Addr: 10.0.0.9:5123, Method: POST, URL: /api/devices/firmware, Body: " +
                                  std::string(streamed ? "not in logs because it's too big"
                                                       : R"({"password":"[REDACTED]"})"
                                                         "\nFields:"));
  }
}

// Secrets in the query must be masked in both places the target is logged, the request line and
// the `method` field, while `lang` stays readable.
TEST(Chain, MasksSecretsInLoggedTargets) {
  Rig run;
  auto r = Post("/api/resetPassword?token=t1&password=p&lang=de", "");
  run.Serve(*r, [](http::ResponseWriter&, http::Request&) {});
  const std::string masked = "/api/resetPassword?token=[REDACTED]&password=[REDACTED]&lang=de";
  EXPECT_EQ(run.Debug()[0], "Addr: 10.0.0.9:5123, Method: POST, URL: " + masked + ", Body: \nFields:");
  for (const auto& e : run.log->Entries()) {
    // Entries without the field are passed over, so this checks the value wherever it appears, not
    // that it appears.
    if (auto method = Field(e, "method")) {
      EXPECT_EQ(*method, logger::FieldValue("10.0.0.9:5123 POST " + masked));
    }
  }
}

TEST(Chain, RecordsTheResponse) {
  struct Case {
    std::string name;
    http::HandlerFn fn;
    int status;
    std::string body;
    std::vector<std::string> debug_after_request;  // the response-stage lines
  } cases[] = {
      {"nothing_written", [](http::ResponseWriter&, http::Request&) {}, 200, "", {""}},
      {"ok_body_not_logged",
       [](http::ResponseWriter& w, http::Request&) {
         // A 200 body goes to the client but not to the log, even with a token in it; only the
         // empty response line is expected.
         w.Header().Set("X-A", "1");
         EXPECT_EQ(w.Write(R"({"token":"abc"})"), nullptr);
       },
       200,
       R"({"token":"abc"})",
       {""}},
      {"failure_body_logged_redacted",
       [](http::ResponseWriter& w, http::Request&) {
         // Write announces a 200 of its own after this, so the case also proves that the 404
         // survives in the log and at the client.
         w.WriteHeader(404);
         EXPECT_EQ(w.Write(R"({"message":"no","token":"t"})"), nullptr);
       },
       404,
       R"({"message":"no","token":"t"})",
       {R"({"message":"no","token":"[REDACTED]"})", ""}},
      {"unauthorized_empty", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(401); }, 401, "", {"", ""}},
  };
  for (const auto& c : cases) {
    Rig run;
    http::Request r("GET", "/api/users?q=1");
    run.Serve(r, c.fn);
    EXPECT_EQ(run.w.Status(), c.status) << c.name;
    EXPECT_EQ(run.w.body, c.body) << c.name;
    auto debug = run.Debug();
    // Skips the request line at index 0, which the other tests check.
    EXPECT_EQ(std::vector<std::string>(debug.begin() + 1, debug.end()), c.debug_after_request) << c.name;
    // The response line comes after a failure's body, so it is the last entry whatever the status.
    auto last = run.log->Entries().back();
    EXPECT_EQ(Field(last, "stage"), logger::FieldValue(std::string("response"))) << c.name;
    EXPECT_EQ(Field(last, "status-code"), logger::FieldValue(std::int64_t{c.status})) << c.name;
    // The path is logged without the query: `/api/users?q=1` gives `/api/users`.
    EXPECT_EQ(Field(last, "url-path"), logger::FieldValue(std::string("/api/users"))) << c.name;
    EXPECT_TRUE(Field(last, "response-duration").has_value()) << c.name;
  }
  // Headers set by the handler go straight through the observer, so a repeated name must keep both
  // values in order.
  Rig run;
  http::Request r("GET", "/x");
  run.Serve(r, [](http::ResponseWriter& w, http::Request&) {
    w.Header().Add("Set-Cookie", "a=1");
    w.Header().Add("Set-Cookie", "b=2");
    w.WriteHeader(201);
  });
  EXPECT_EQ(run.w.headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Chain, WebsocketRouteIsNotLogged) {
  for (bool websocket : {true, false}) {
    Rig run;
    http::Request r("GET", "/api/ws");
    // Tells by address whether the handler got the writer itself or an observer around it. The
    // observer is gone once Serve returns, so the pointer is compared and not followed.
    http::ResponseWriter* seen = nullptr;
    run.Serve(r, [&](http::ResponseWriter& w, http::Request&) { seen = &w; }, {.websocket = websocket});
    EXPECT_EQ(seen == &run.w, websocket);
    EXPECT_EQ(run.Debug().size(), websocket ? 1u : 2u);  // the request line, and the response's
  }
}

// Limit starts at 0, so a 5 afterwards can only come from the query.
struct Page {
  std::int64_t Limit = 0;
  static constexpr auto fields = shared::record::Fields(shared::record::F<&Page::Limit>("limit").query("limit"));
};

TEST(Chain, DecoderSkipsUnknownQueryKeys) {
  Rig run;
  http::Request r("GET", "/api/users?limit=5&_=1700000000&foo=bar");
  Page page;
  // `_` and `foo` match no field of Page; a decoder that refused unknown keys would return an
  // error here.
  run.Serve(r,
            [&](http::ResponseWriter&, http::Request& r) { EXPECT_EQ(r.context.decoder->Schema(page, r), nullptr); });
  EXPECT_EQ(page.Limit, 5);
}

TEST(Chain, UnreadableBodyEndsTheRequest) {
  Rig run;
  http::Request r("POST", "/api/login");
  // Reading this source is expected to fail for a reason other than size, which leads to the 500
  // branch.
  r.SetBodySource(std::make_unique<StringSource>("", true));
  run.Serve(r, [](http::ResponseWriter&, http::Request&) {});
  EXPECT_FALSE(run.called);
  EXPECT_EQ(run.w.Status(), 500);
  // The empty language matches a request without X-Language, and the newline ends the plain-text
  // error.
  EXPECT_EQ(run.w.body, std::string(errors::cause::Text(errors::cause::InternalError, "")) + "\n")
      << "the failure's detail is for the log";
  EXPECT_EQ(run.log->Count(Level::Debug, "Err when read body"), 1u);
}

TEST(Chain, BodyOverTheLimitIsRefusedUnread) {
  Rig run;
  http::Request r("POST", "/api/login");
  // One byte over the limit, by the header alone: the source holds just 10 bytes, so the refusal
  // has to come from the declared length, before any reading.
  r.headers.Add("Content-Length", std::to_string(http::kDefaultBodyLimit + 1));
  r.SetBodySource(std::make_unique<StringSource>("never read", true));
  run.Serve(r, [](http::ResponseWriter&, http::Request&) {});
  EXPECT_FALSE(run.called);
  EXPECT_TRUE(r.BodyTooLarge());
}

}  // namespace
}  // namespace kova::api::server
