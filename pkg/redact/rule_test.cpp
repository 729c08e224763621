/*
 * Runs SecretName, Json and Query over tables of inputs with exact expected results, then checks
 * Target on a request with a query and on one without. A failing table row prints its input.
 */
#include "pkg/redact/rule.h"

#include <gtest/gtest.h>

namespace kova::redact {
namespace {

TEST(Rule, NamesSecrets) {
  for (std::string_view name : {"password", "newPassword", "PassPhrase", "resetToken", "x-api-key", "apiKey", "API_KEY",
                                "clientSecret", "privateKey", "caPrivateKey", "authData", "irisTemplate", "IrisCode",
                                "faceCode", "faceImage", "avatarImg", "biometrics", "passwd"}) {
    EXPECT_TRUE(SecretName(name)) << name;
  }
  // "key" and "code" are only parts of fragments such as "apikey" and "facecode"; a name must hold
  // a whole fragment to match.
  for (std::string_view name : {"userName", "email", "deviceID", "version", "page", "key", "code"}) {
    EXPECT_FALSE(SecretName(name)) << name;
  }
}

TEST(Rule, MasksJsonAtAnyDepth) {
  // The comparison is exact, so it relies on serialize keeping the member order and adding no
  // spaces. The object without its closing brace is 15 characters long, hence "15 bytes".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"userName":"ann","password":"p1"})", R"({"userName":"ann","password":"[REDACTED]"})"},
      {R"({"a":{"b":[{"secret":"s","n":1}]},"apiKey":"k"})",
       R"({"a":{"b":[{"secret":"[REDACTED]","n":1}]},"apiKey":"[REDACTED]"})"},
      {R"([{"irisTemplate":{"left":"AAAA"},"faceImage":"BBBB","token":null}])",
       R"([{"irisTemplate":"[REDACTED]","faceImage":"[REDACTED]","token":"[REDACTED]"}])"},
      {R"({"password":"p")", "15 bytes"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Json(in), out) << in;
}

TEST(Rule, MasksQueryValues) {
  // "reset%54oken" decodes to "resetToken" and is masked, yet keeps its escape in the output. The
  // empty pair between two '&' is kept too.
  const std::pair<std::string, std::string> cases[] = {
      {"password=abc&user=ann", "password=[REDACTED]&user=ann"},
      {"a=1&reset%54oken=x&b", "a=1&reset%54oken=[REDACTED]&b"},
      {"api_key=k&page=2&x-api-key=z", "api_key=[REDACTED]&page=2&x-api-key=[REDACTED]"},
      {"secret", "secret"},
      {"", ""},
      {"%zz=1&&token=", "%zz=1&&token=[REDACTED]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Query(in), out) << in;
  EXPECT_EQ(Target("/api/resetPassword?token=t1&lang=de"), "/api/resetPassword?token=[REDACTED]&lang=de");
  EXPECT_EQ(Target("/api/users"), "/api/users");
}

}  // namespace
}  // namespace kova::redact
