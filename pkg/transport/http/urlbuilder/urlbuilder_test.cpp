/*
 * Tests the URL builder from outside, through its public steps. A table pairs a chain of calls
 * with the expected URL, step error or error text, and one loop runs each row on a new builder. A
 * second test pins the wording of the step errors, which the table does not check.
 */
#include "pkg/transport/http/urlbuilder/urlbuilder.h"

#include <gtest/gtest.h>

#include <functional>

namespace kova::transport::http::urlbuilder {
namespace {

// One row of the table. The loop looks at want_err first, then want_err_text, and expects success
// when neither is set, so a row should fill in just one kind of expectation.
struct Case {
  const char* name;
  // Takes the builder by reference and returns the finished Result by value, so nothing in it
  // depends on the builder living on.
  std::function<errors::Result<std::string>(Builder&)> build;
  std::string want;           // the URL, when no error is expected
  // Rows that leave this out get a null error, which the loop reads as no step error expected.
  errors::error want_err;     // one of the step errors, or null
  // Used for errors made while a query is added. They are created anew for each failure, with the
  // offending text in them, so there is no shared value to compare with.
  std::string want_err_text;  // the text of any other expected error
};

TEST(URLBuilder, BuildsURLsAndReportsTheFirstError) {
  // Rows with a query exercise the parsing and encoding in WithQuery; rows without one show the
  // joined text as it is. So "/a b" stays unchanged alone but becomes "/a%20b" once k=v is added.
  // Parameters join those already in the route: "/r?b=1&a=0" with a=2 gives a=0&a=2&b=1, sorted by
  // key and with the route's own value first. In the form-encoding row a space turns into "+", "&"
  // into "%26", and the two bytes of the accented letter into "%C3%A9".
  const Case cases[] = {
      {"callback address, keys sorted",
       [](Builder& b) {
         // userID is added before socketID, yet the expected URL has socketID first, because
         // parameters are written in key order.
         return b.WithHTTPS()
             .Host("192.168.1.20")
             .Port("5001")
             .Route("/api/callbacks/capture-biometrics")
             .Query("userID", "u1")
             .Query("socketID", "s1")
             .String();
       },
       "https://192.168.1.20:5001/api/callbacks/capture-biometrics?socketID=s1&userID=u1"},
      {"plain http, default port still written", [](Builder& b) { return b.Host("h").Port("80").Route("/x").String(); },
       "http://h:80/x"},
      {"addr splits host and port",
       [](Builder& b) { return b.WithHTTPS().Addr("10.0.0.5:8443").Route("/v1").String(); },
       "https://10.0.0.5:8443/v1"},
      {"addr with empty port", [](Builder& b) { return b.Addr("host:").Route("/r").String(); }, "http://host:/r"},
      {"addr with empty port and a query",
       [](Builder& b) { return b.Addr("host:").Route("/r").Query("a", "b").String(); }, "http://host:/r?a=b"},
      {"addr without colon", [](Builder& b) { return b.Addr("10.0.0.5").Route("/r").String(); }, "", ErrAddrFormat()},
      {"addr with IPv6 colons", [](Builder& b) { return b.Addr("::1:80").Route("/r").String(); }, "", ErrAddrFormat()},
      {"empty addr", [](Builder& b) { return b.Addr("").Route("/r").String(); }, "", ErrAddrRequired()},
      {"empty host wins over the route error",
       [](Builder& b) { return b.Host("").Port("1").Route("noslash").String(); }, "", ErrHostRequired()},
      {"empty host wins over empty port", [](Builder& b) { return b.Host("").Port("").Route("/r").String(); }, "",
       ErrHostRequired()},
      {"empty port", [](Builder& b) { return b.Host("h").Port("").Route("/r").String(); }, "", ErrPortRequired()},
      {"empty route", [](Builder& b) { return b.Host("h").Port("1").Route("").String(); }, "", ErrRouteRequired()},
      {"route without slash", [](Builder& b) { return b.Host("h").Port("1").Route("r").String(); }, "",
       ErrRouteLeadingSlash()},
      {"only the first occurrence is replaced",
       [](Builder& b) { return b.Host("h").Port("1").Route("/a/{id}/b/{id}").Replace("{id}", "7").String(); },
       "http://h:1/a/7/b/{id}"},
      {"a later replacement of the same text wins",
       [](Builder& b) {
         // Both calls use the same key, so the second value overwrites the first before String
         // runs. Applying them one after the other would give "/d/1", as the placeholder would be
         // gone by the second.
         return b.Host("h").Port("1").Route("/d/{id}").Replace("{id}", "1").Replace("{id}", "2").String();
       },
       "http://h:1/d/2"},
      {"empty replacement", [](Builder& b) { return b.Host("h").Port("1").Route("/r").Replace("{id}", "").String(); },
       "", ErrReplaceRequired()},
      {"empty value is ignored, even with an empty key",
       [](Builder& b) { return b.Host("h").Port("1").Route("/r").Query("userID", "").Query("", "").String(); },
       "http://h:1/r"},
      {"empty key", [](Builder& b) { return b.Host("h").Port("1").Route("/r").Query("", "v").String(); }, "",
       ErrQueryKeyRequired()},
      {"space in the path is verbatim without a query",
       [](Builder& b) { return b.Host("h").Port("1").Route("/a b").String(); }, "http://h:1/a b"},
      {"space in the path is encoded with a query",
       [](Builder& b) { return b.Host("h").Port("1").Route("/a b").Query("k", "v").String(); }, "http://h:1/a%20b?k=v"},
      {"a later value for the same key wins",
       [](Builder& b) { return b.Host("h").Port("1").Route("/r").Query("k", "1").Query("k", "2").String(); },
       "http://h:1/r?k=2"},
      {"query of the route is kept and extended",
       [](Builder& b) { return b.Host("h").Port("1").Route("/r?b=1&a=0").Query("a", "2").String(); },
       "http://h:1/r?a=0&a=2&b=1"},
      {"values are form-encoded",
       [](Builder& b) { return b.Host("h").Port("1").Route("/r").Query("u id", "a b&c=d/\xc3\xa9").String(); },
       "http://h:1/r?u+id=a+b%26c%3Dd%2F%C3%A9"},
      {"valid escapes and sub-delimiters of the path are kept",
       [](Builder& b) { return b.Host("h").Port("1").Route("/a!b/%2F").Query("k", "v").String(); },
       "http://h:1/a!b/%2F?k=v"},
      {"bad escape in the path",
       [](Builder& b) { return b.Host("h").Port("1").Route("/bad%zz").Query("k", "v").String(); }, "", nullptr,
       "parse \"http://h:1/bad%zz\": invalid URL escape \"%zz\""},
      {"bad escape in the route's query",
       [](Builder& b) { return b.Host("h").Port("1").Route("/r?a=%zz").Query("k", "v").String(); }, "", nullptr,
       "invalid URL escape \"%zz\""},
      {"port that is not a number",
       [](Builder& b) { return b.Host("h").Port("8x").Route("/r").Query("k", "v").String(); }, "", nullptr,
       "parse \"http://h:8x/r\": invalid port \":8x\" after host"},
      {"host with a character not allowed",
       [](Builder& b) { return b.Host("a@b").Port("1").Route("/r").Query("k", "v").String(); }, "", nullptr,
       "parse \"http://a@b:1/r\": invalid character \"@\" in host name"},
      {"control character", [](Builder& b) { return b.Host("h").Port("1").Route("/r\n").Query("k", "v").String(); }, "",
       nullptr, "parse \"http://h:1/r\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since the rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    // The temporary builder lives until the end of this statement, long enough for the whole
    // chain. A new one per row keeps a recorded error from leaking into the next.
    auto url = c.build(*New());
    if (c.want_err) {
      EXPECT_EQ(url.err(), c.want_err) << errors::Text(url.err());
    } else if (!c.want_err_text.empty()) {
      EXPECT_EQ(errors::Text(url.err()), c.want_err_text);
    } else {
      // ASSERT rather than EXPECT, because the next line reads the URL, which exists only on
      // success. A failure here ends the test, so later rows do not run.
      ASSERT_TRUE(url.ok()) << errors::Text(url.err());
      EXPECT_EQ(*url, c.want);
    }
  }
}

// Callers may see or log these texts, so a change of wording should fail here even though the
// table above would still pass.
TEST(URLBuilder, StepErrorsHaveTheirTexts) {
  const std::pair<errors::error, const char*> texts[] = {
      {ErrHostRequired(), "host required"},
      {ErrPortRequired(), "port required"},
      {ErrAddrRequired(), "addr required"},
      {ErrAddrFormat(), "addr must be in format `host:port`"},
      {ErrRouteRequired(), "route required"},
      {ErrRouteLeadingSlash(), "route must be leading with `/`"},
      {ErrReplaceRequired(), "replace values required"},
      {ErrQueryKeyRequired(), "query key required"},
  };
  for (const auto& [err, text] : texts) EXPECT_EQ(errors::Text(err), text);
}

}  // namespace
}  // namespace kova::transport::http::urlbuilder
