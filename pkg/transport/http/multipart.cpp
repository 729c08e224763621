/*
 * Builds a multipart/form-data body without copying file content into memory here. Part headers
 * and field values gather in text_; a file part moves that text into pieces_ and puts the file's
 * own reader behind it. Finish adds the closing boundary and joins the pieces in order, so it must
 * come last and once.
 */
#include "pkg/transport/http/multipart.h"

#include <fmt/format.h>

#include <random>

namespace kova::transport::http {
namespace {

std::string RandomBoundary() {
  std::random_device source;
  std::string out;
  // Fifteen rounds of four hex digits give 60 characters, within the 70 that BoundaryOf accepts.
  for (int i = 0; i < 15; ++i) out += fmt::format("{:04x}", source() & 0xffff);
  return out;
}

}  // namespace

Form::Form() : Form(RandomBoundary()) {}

Form::Form(std::string boundary) : boundary_(std::move(boundary)) {}

std::string Form::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string QuoteName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void Form::BeginPart(std::string_view disposition, std::string_view extra_line) {
  // The CR LF belongs to the delimiter and ends the previous part's content, so the first part
  // goes without it.
  text_ += any_part_ ? "\r\n--" : "--";
  text_ += boundary_;
  text_ += "\r\nContent-Disposition: form-data; ";
  text_ += disposition;
  text_ += "\r\n";
  if (!extra_line.empty()) {
    text_ += extra_line;
    text_ += "\r\n";
  }
  text_ += "\r\n";
  any_part_ = true;
}

void Form::AddField(std::string_view name, std::string_view value) {
  BeginPart(fmt::format("name=\"{}\"", QuoteName(name)), "");
  text_ += value;
}

void Form::AddFile(std::string_view field, std::string_view file_name, ReaderPtr content, std::string_view type_line) {
  BeginPart(fmt::format("name=\"{}\"; filename=\"{}\"", QuoteName(field), QuoteName(file_name)), type_line);
  pieces_.push_back(StringReader(std::move(text_)));
  pieces_.push_back(std::move(content));
  // A moved-from string has no specified value, so it is emptied before the next part adds to it.
  text_.clear();
}

ReaderPtr Form::Finish() {
  text_ += any_part_ ? "\r\n--" : "--";
  text_ += boundary_ + "--\r\n";
  pieces_.push_back(StringReader(std::move(text_)));
  text_.clear();
  return Concat(std::move(pieces_));
}

}  // namespace kova::transport::http
