/*
 * Drives the handlers built by App and Chain against a recording writer and logger, then compares
 * status, headers, body and log entries. The HTTP cases build a request, let ServeHTTP run to its
 * end and only then read what was recorded. Expected texts are looked up by code and language, so
 * rewording a message does not break a test, while the JSON framing and the newline that ends a
 * plain text answer are spelled out here. The chaining test lets its steps write to one shared
 * string, which has to be cleared before each case.
 */
#include "pkg/api/middleware/handlers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "pkg/api/server/http/testing.h"
#include "pkg/logger/testing.h"
#include "pkg/validator/validator.h"

namespace kova::api::middleware {
namespace {

using errors::cause::Code;

struct AdapterCase {
  // Becomes the suffix of the generated test name, so it must be unique in the list and hold only
  // letters, digits and underscores, or googletest refuses it.
  std::string name;
  // Copied into the request context. An empty string stands for a request that names no language,
  // for which the English text is expected.
  std::string language;
  // A function rather than a ready producer, so the producer is built inside the handler call and
  // not when the case list is built.
  std::function<responses::ProducerPtr()> produce;
  int status;
  std::string message;  // expected "message"; empty means the body is {}
};

// Makes an owned std::string, so that a case can store the text and join several of them with "+".
std::string CodeText(Code code, std::string_view lang) { return std::string(errors::cause::Text(code, lang)); }

class AdapterFailures : public ::testing::TestWithParam<AdapterCase> {};

// One Error entry is expected whatever the status is, 206 included: what counts is that the
// handler returned an error, not how the status is classed.
TEST_P(AdapterFailures, WriteTheErrorBodyInTheRequestLanguage) {
  const auto& c = GetParam();
  auto log = std::make_shared<logger::RecordingLogger>();
  http::Request r("GET", "/api/x");
  r.context.logger = log;
  r.context.language = c.language;
  http::RecordingWriter w;
  // The lambda borrows c, which works because the handler is built, run and dropped within this
  // one statement.
  App([&](http::ResponseWriter&, http::Request&) { return c.produce(); })->ServeHTTP(w, r);

  EXPECT_EQ(w.Status(), c.status);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  // Starts as an empty object, so a case without a message demands that the "message" key is
  // absent, not that it is present and empty.
  boost::json::object expected;
  if (!c.message.empty()) expected["message"] = c.message;
  // Comparing parsed values leaves key order and the way characters are escaped out of the check.
  EXPECT_EQ(boost::json::parse(w.body), boost::json::value(expected)) << w.body;
  EXPECT_EQ(log->Messages(logger::Level::Error).size(), 1u);
}

// The first Append makes a list of two and the second extends that list. The result has to stay
// flat and in order: the case that uses it expects three lines, not a nested list.
errors::error ThreeErrors() {
  auto list = errors::Append(errors::Cause(Code::DeviceNotFound), {errors::Cause(Code::DeviceOffline)});
  return errors::Append(list, errors::Cause(Code::DeviceNotRespond));
}

// An error without a code and a JSON payload sent with status 403 both end in the InternalError
// text; the payload {"a":1} itself must not reach the body. In the list case each text ends with
// its own newline, the last one included. The language "xx" has no texts, which leaves {}.
INSTANTIATE_TEST_SUITE_P(
    Adapter, AdapterFailures,
    ::testing::Values(
        AdapterCase{"german_not_found", "de", [] { return responses::Fail(404, errors::Cause(Code::DeviceNotFound)); },
                    404, CodeText(Code::DeviceNotFound, "de")},
        AdapterCase{"english_when_no_language", "",
                    [] { return responses::Fail(400, errors::Cause(Code::DeviceOffline)); }, 400,
                    CodeText(Code::DeviceOffline, "en")},
        AdapterCase{"korean", "ko", [] { return responses::Fail(400, errors::Cause(Code::DeviceIsBusy)); }, 400,
                    CodeText(Code::DeviceIsBusy, "ko")},
        AdapterCase{"plain_error_is_internal", "fr", [] { return responses::Fail(500, errors::New("socket closed")); },
                    500, CodeText(Code::InternalError, "fr")},
        AdapterCase{"list_one_line_each", "", [] { return responses::Fail(206, ThreeErrors()); }, 206,
                    CodeText(Code::DeviceNotFound, "") + "\n" + CodeText(Code::DeviceOffline, "") + "\n" +
                        CodeText(Code::DeviceNotRespond, "") + "\n"},
        AdapterCase{"json_payload_with_error_status", "es",
                    [] { return std::make_shared<responses::JSONResponseProducer>(403, responses::Json{"{\"a\":1}"}); },
                    403, CodeText(Code::InternalError, "es")},
        AdapterCase{"unknown_language_empty_body", "xx",
                    [] { return responses::Fail(404, errors::Cause(Code::DeviceNotFound)); }, 404, ""}),
    [](const auto& info) { return info.param.name; });

// A refused body names each field with the rule it failed, beside the localised message.
TEST(Adapter, ValidationFindingsBecomeAttributes) {
  // The first string becomes the attribute's key, and the third and fourth its value: "max" with
  // "50" gives "max=50", while "max=31" with an empty parameter stays as it is. The refused value,
  // such as "32", must not show up in the answer.
  std::vector<validator::FieldError> found{
      {"CompanyName", "InputSetSystemSettingsRequest.CompanyName", "max", "50", ""},
      {"subnetMask", "UpdateNetworkConfigRequest.SubnetMask", "max=31", "", "32"},
      {"dateFormat", "DateTimeConfigRequest.DateFormat", "required,eq=12|eq=24", "", "0"}};
  // The code supplies the localised message, while the wrapped findings must still be reachable
  // underneath it to fill the attributes.
  auto err =
      errors::WithCause(errors::Wrap(std::make_shared<validator::ValidationErrors>(found)), Code::ValidationError);
  http::Request r("PUT", "/api/x");
  r.context.logger = std::make_shared<logger::RecordingLogger>();
  r.context.language = "de";
  http::RecordingWriter w;
  App([&](http::ResponseWriter&, http::Request&) { return responses::Fail(400, err); })->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 400);
  // The message is pasted into the JSON text as it is, so this works only while the German text
  // needs no escaping. The order of the attributes does not matter, since both sides are parsed.
  EXPECT_EQ(boost::json::parse(w.body),
            boost::json::parse(R"({"message":")" + CodeText(Code::ValidationError, "de") +
                               R"(","attributes":{"CompanyName":"max=50","dateFormat":"required,eq=12|eq=24",)"
                               R"("subnetMask":"max=31"}})"))
      << w.body;
}

TEST(Adapter, SuccessWritesThePayloadUnchanged) {
  // The three forms of a payload: none at all, finished JSON text, and a function that yields the
  // text or an error when it is called. Even the empty one is expected to carry the JSON content
  // type.
  const std::pair<responses::Payload, std::string> cases[] = {
      {responses::Payload{}, ""},
      {responses::Json{R"({"version":"v1"})"}, R"({"version":"v1"})"},
      {responses::JsonFn([]() -> errors::Result<std::string> { return std::string("[1,2]"); }), "[1,2]"},
  };
  for (const auto& [payload, body] : cases) {
    http::Request r("GET", "/");
    http::RecordingWriter w;
    App([&](http::ResponseWriter&, http::Request&) { return responses::OK(payload); })->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, body);
  }
}

// A null producer means that the handler has answered by itself, so the adapter must add neither a
// header nor a body to the 204.
TEST(Adapter, NoProducerWritesNothing) {
  http::Request r("GET", "/");
  http::RecordingWriter w;
  App([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(204);
    return responses::ProducerPtr();
  })->ServeHTTP(w, r);
  EXPECT_EQ(w.status, 204);
  EXPECT_TRUE(w.headers.All().empty());
  EXPECT_TRUE(w.body.empty());
}

// The function fails after OK has already chosen 200. Answering 500 instead requires the payload
// to be encoded before the status goes out, as a sent status cannot be taken back.
TEST(Adapter, EncodingFailureIsPlainText500) {
  auto log = std::make_shared<logger::RecordingLogger>();
  http::Request r("GET", "/");
  r.context.logger = log;
  http::RecordingWriter w;
  App([](http::ResponseWriter&, http::Request&) {
    return responses::OK(responses::JsonFn([]() -> errors::Result<std::string> { return errors::New("bad value"); }));
  })->ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 500);
  // Plain text with a closing newline, not the JSON error body; the cause "bad value" is looked
  // for in the log instead.
  EXPECT_EQ(w.body, CodeText(Code::InternalError, "") + "\n");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(log->Count(logger::Level::Error, "[ServeHTTP] Could not write response: bad value"), 1u);
}

TEST(ErrorResponse, EncodesAndEscapes) {
  EXPECT_EQ((responses::ErrorResponse{"", {}}.ToJson()), "{}");
  EXPECT_EQ((responses::ErrorResponse{"a<b>&c", {}}.ToJson()), R"({"message":"a\u003cb\u003e\u0026c"})");
  EXPECT_EQ((responses::ErrorResponse{"m", {{"k", "v"}}}.ToJson()), R"({"message":"m","attributes":{"k":"v"}})");
  EXPECT_EQ((responses::ErrorResponse{"m", {}}.Error()), "m");
}

TEST(MiddlewareHandler, ChainsStepsAndAnswersErrorsWith500) {
  std::string trail;
  auto step = [&](const std::string& name, bool pass, const errors::error& err) {
    // name, pass and err are captured by copy because the handler outlives this call; trail is
    // captured by reference so that all steps write to the same string.
    return MiddlewareHandler([&trail, name, pass, err](http::ResponseWriter& w, http::Request& r, http::Handler& next) {
      trail += name;
      // Tested before pass, so a failing step never calls next, even when pass is true as in the
      // third case.
      if (err) return err;
      if (pass) {
        next.ServeHTTP(w, r);
      } else {
        w.WriteHeader(401);
      }
      // The null error tells the chain that the step has dealt with the request, so a 401 written
      // above must stand.
      return errors::error();
    });
  };
  auto last = http::HandlerFunc([&](http::ResponseWriter& w, http::Request&) {
    trail += "H";
    EXPECT_EQ(w.Write("done"), nullptr);
  });
  // The trail proves who ran: "abH" is both steps and the final handler, "ab" stops at the
  // refusing step, and "a" shows that b is not reached after an error.
  struct Case {
    std::vector<MiddlewareHandler> steps;
    std::string trail;
    int status;
    std::string body;
  } cases[] = {
      {{step("a", true, nullptr), step("b", true, nullptr)}, "abH", 200, "done"},
      {{step("a", true, nullptr), step("b", false, nullptr)}, "ab", 401, ""},
      {{step("a", true, errors::New("storage down")), step("b", true, nullptr)},
       "a",
       500,
       CodeText(Code::InternalError, "") + "\n"},
  };
  for (auto& c : cases) {
    trail.clear();
    http::Request r("GET", "/");
    http::RecordingWriter w;
    Chain(c.steps, last)->ServeHTTP(w, r);
    EXPECT_EQ(trail, c.trail);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

// A step's failure reaches people as its text in their language; its detail (the place it was
// made, what it names) goes to the log only.
TEST(MiddlewareHandler, AFailedStepAnswersTheTextForPeopleAndLogsTheDetail) {
  // body leaves out the newline that ends the answer, and logged is a fragment to find in an Error
  // entry, not the whole entry.
  struct Case {
    const char* name;
    errors::error err;
    std::string language;
    std::string body;
    std::string logged;
  } cases[] = {
      {"a foreign failure naming an address", errors::New("No suitable servers found: mongodb://10.0.0.7:27017"), "de",
       CodeText(Code::InternalError, "de"), "mongodb://10.0.0.7:27017"},
      {"a wrapped failure with its trace", errors::Wrap(errors::New("connection refused")), "",
       CodeText(Code::InternalError, ""), "[TRACE]: func: "},
      {"a coded failure", errors::Cause(Code::DeviceOffline), "fr", CodeText(Code::DeviceOffline, "fr"), "[TRACE]"},
      {"a list", errors::Append(errors::Cause(Code::DeviceNotFound), errors::Cause(Code::DeviceNotRespond)), "",
       CodeText(Code::DeviceNotFound, "") + "\n" + CodeText(Code::DeviceNotRespond, "") + "\n", "[TRACE]"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<logger::RecordingLogger>();
    http::Request r("GET", "/api/users");
    r.context.logger = log;
    r.context.language = c.language;
    http::RecordingWriter w;
    auto failing = MiddlewareHandler([&](http::ResponseWriter&, http::Request&, http::Handler&) { return c.err; });
    Chain({failing}, http::HandlerFunc([](http::ResponseWriter&, http::Request&) {}))->ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 500) << c.name;
    // The list's text already ends with a newline, so that answer ends with two.
    EXPECT_EQ(w.body, c.body + "\n") << c.name;
    // Neither the trace marker nor a source file name may appear in what the client reads.
    EXPECT_EQ(w.body.find("TRACE"), std::string::npos) << c.name;
    EXPECT_EQ(w.body.find(".cpp"), std::string::npos) << c.name;
    EXPECT_EQ(log->Count(logger::Level::Error, c.logged), 1u) << c.name;
  }
}

}  // namespace
}  // namespace kova::api::middleware
