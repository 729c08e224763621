/*
 * Checks the .env parser with two tables: accepted texts are compared with the full list of pairs,
 * in order, and malformed ones with the exact error wording, line number included. The tables go
 * through ParseDotenv and need no file; ReadDotenv is tried with a path that cannot be opened.
 */
#include "pkg/config/dotenv.h"

#include <gtest/gtest.h>

namespace kova::config {
namespace {

TEST(Dotenv, Syntax) {
  struct Case {
    const char* name;
    const char* text;
    Assignments want;
  };
  // Backslashes are doubled for C++: \\n in the single-quoted case is a backslash and an n in the
  // text, and stays so in the result.
  const Case cases[] = {
      {"plain", "A=1\n", {{"A", "1"}}},
      {"no final line feed", "A=1", {{"A", "1"}}},
      {"comments, blanks and export", "# top\n\n   # indented\nexport B = two words  # note\n", {{"B", "two words"}}},
      {"hash inside a bare value", "F=a#b\n", {{"F", "a#b"}}},
      {"empty value", "G=\nH= \n", {{"G", ""}, {"H", ""}}},
      {"single quotes are literal", "C='single # kept \\n'\n", {{"C", "single # kept \\n"}}},
      {"double quotes with escapes",
       "D=\"line\\nnext \\\"q\\\" \\\\ \\$X \\w\"\n",
       {{"D", "line\nnext \"q\" \\ $X \\w"}}},
      {"quoted value over two lines", "E=\"multi\nline\"\nF=2\n", {{"E", "multi\nline"}, {"F", "2"}}},
      {"comment after a quoted value", "J='x y' # c\n", {{"J", "x y"}}},
      {"windows line ends", "H=1\r\nI=2\r\n", {{"H", "1"}, {"I", "2"}}},
      {"a variable named export", "export=1\n", {{"export", "1"}}},
      {"equals sign inside the value", "URI=mongodb://u:p@h/?a=b\n", {{"URI", "mongodb://u:p@h/?a=b"}}},
      {"repeated names kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    // ASSERT ends the test on failure, because the value is dereferenced next.
    ASSERT_TRUE(got.ok()) << c.name << ": " << errors::Text(got.err());
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Dotenv, MalformedTexts) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"A=1\nno equals\n", ".env line 2: '=' is expected after no"},
      {"=v\n", ".env line 1: a variable name is expected"},
      {"K=\"open\nstill open\n", ".env line 1: unterminated quoted value"},
      {"L='x' junk\n", ".env line 1: unexpected text after a quoted value"},
      {"A-B=1\n", ".env line 1: '=' is expected after A"},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(errors::Text(got.err()), c.want) << c.text;
  }
  EXPECT_FALSE(ReadDotenv("/nonexistent/dir/.env").ok());
}

}  // namespace
}  // namespace kova::config
