/*
 * Runs ParseFlags over tables of command lines and checks either the resulting flag or the exact
 * error text. The error strings are compared in full, so rewording a message in the parser means
 * changing it here too.
 */
#include "pkg/service/flags.h"

#include <gtest/gtest.h>

namespace kova::service {
namespace {

TEST(FlagsTest, SuppressBrowserForms) {
  struct Case {
    std::vector<std::string> args;
    bool suppress;
  };
  // The two "-nonsense" rows pass only because parsing stops before that word is looked at; the
  // repeated option shows that the last setting wins.
  const Case cases[] = {
      {{}, false},
      {{"-suppressBrowser"}, true},
      {{"--suppressBrowser"}, true},
      {{"-suppressBrowser=true"}, true},
      {{"--suppressBrowser=false"}, false},
      {{"-suppressBrowser=0"}, false},
      {{"-suppressBrowser", "-suppressBrowser=F"}, false},
      {{"--", "-nonsense"}, false},
      {{"positional", "-nonsense"}, false},
  };
  for (const Case& c : cases) {
    auto got = ParseFlags(c.args);
    // ASSERT leaves the test here on failure, so the result is never dereferenced when it holds an
    // error.
    ASSERT_TRUE(got.ok()) << (c.args.empty() ? "" : c.args[0]) << ": " << errors::Text(got.err());
    EXPECT_EQ(got->suppressBrowser, c.suppress) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST(FlagsTest, BadCommandLinesAreErrors) {
  struct Case {
    std::string arg;
    std::string text;
  };
  const Case cases[] = {
      {"-other", "flag provided but not defined: -other"},
      {"-suppressbrowser", "flag provided but not defined: -suppressbrowser"},
      {"-suppressBrowser=yes", "invalid boolean value \"yes\" for -suppressBrowser: parse error"},
      {"-suppressBrowser=", "invalid boolean value \"\" for -suppressBrowser: parse error"},
  };
  for (const Case& c : cases) {
    auto got = ParseFlags({c.arg});
    ASSERT_FALSE(got.ok()) << c.arg;
    EXPECT_EQ(errors::Text(got.err()), c.text);
  }
  // "-other" would be an error if it were reached, so a good result proves that help ends parsing
  // at once.
  for (const char* help : {"-h", "--help", "-help"}) {
    auto got = ParseFlags({"-suppressBrowser", help, "-other"});
    ASSERT_TRUE(got.ok()) << help;
    EXPECT_TRUE(got->help) << help;
  }
  EXPECT_FALSE(ParseFlags({"-suppressBrowser"})->help);
  EXPECT_NE(Usage("kova").find("Boolean flag to not open browser tab on startup"), std::string::npos);
}

}  // namespace
}  // namespace kova::service
