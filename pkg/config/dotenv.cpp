/*
 * Turns .env text into name and value pairs in one pass. Run walks the text line by line;
 * Assignment reads a name, the '=' and a value through Name and Value, and Value hands unquoted
 * text to Bare. They share pos_ and line_, and the value readers consume the rest of their line,
 * so Run stands at a line start again after a successful assignment. ReadDotenv loads a whole file
 * into memory and passes it to ParseDotenv.
 */
#include "pkg/config/dotenv.h"

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace kova::config {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  errors::Result<Assignments> Run() {
    Assignments out;
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd() || Peek() == '#') {
        SkipLine();
        continue;
      }
      auto err = Assignment(out);
      if (err) return err;
    }
    return out;
  }

 private:
  // Past the end it reports a line feed, so a last line without one ends like the others.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\n'; }
  bool AtLineEnd() const { return Peek() == '\n'; }
  void SkipBlanks() {
    while (pos_ < text_.size() && Blank(text_[pos_])) ++pos_;
  }
  void SkipLine() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
    // On an unterminated last line this leaves pos_ one past the size, which is why the bounds
    // tests use < and >= and not equality.
    ++pos_;
    ++line_;
  }
  errors::error Fail(std::string_view what) const { return errors::New(fmt::format(".env line {}: {}", line_, what)); }

  errors::error Assignment(Assignments& out) {
    std::string name = Name();
    // A keyword just when a blank follows: "export B=1" names B, while "export=1" sets a variable
    // called export.
    if (name == "export" && Blank(Peek())) {
      SkipBlanks();
      name = Name();
    }
    if (name.empty()) return Fail("a variable name is expected");
    SkipBlanks();
    if (Peek() != '=') return Fail(fmt::format("'=' is expected after {}", name));
    ++pos_;
    SkipBlanks();
    auto value = Value();
    if (!value.ok()) return value.err();
    out.emplace_back(std::move(name), std::move(*value));
    return nullptr;
  }

  std::string Name() {
    auto start = pos_;
    while (pos_ < text_.size() && NameChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  errors::Result<std::string> Value() {
    char quote = Peek();
    if (quote != '\'' && quote != '"') return Bare();
    auto open_line = line_;
    ++pos_;
    std::string value;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      char c = text_[pos_++];
      if (c == '\n') ++line_;
      // Consumes the escaped character here, so \" does not close the value. Escape may itself
      // append a backslash: for \w it adds one and returns w, which keeps both.
      if (c == '\\' && quote == '"' && pos_ < text_.size()) c = Escape(text_[pos_++], value);
      if (c) value += c;
    }
    if (pos_ >= text_.size()) return errors::New(fmt::format(".env line {}: unterminated quoted value", open_line));
    ++pos_;
    SkipBlanks();
    if (!AtLineEnd() && Peek() != '#') return Fail("unexpected text after a quoted value");
    SkipLine();
    return value;
  }

  // The character an escape stands for; unknown escapes keep their backslash.
  static char Escape(char c, std::string& value) {
    switch (c) {
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case '"':
      case '\\':
      case '$': return c;
      default: value += '\\'; return c;
    }
  }

  std::string Bare() {
    auto start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '\n') {
      // A '#' opens a comment after a blank: "a#b" stays whole, while "two words  # note" stops at
      // the '#' and is then trimmed to "two words".
      if (text_[pos_] == '#' && pos_ > start && Blank(text_[pos_ - 1])) break;
      ++pos_;
    }
    std::string value(text_.substr(start, pos_ - start));
    while (!value.empty() && Blank(value.back())) value.pop_back();
    SkipLine();
    return value;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

errors::Result<Assignments> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

errors::Result<Assignments> ReadDotenv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::New(fmt::format("open {}: cannot be read", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return errors::New(fmt::format("read {}: failed", path));
  return ParseDotenv(text.str());
}

}  // namespace kova::config
