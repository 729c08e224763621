#pragma once
// Multipart form-data bodies, streamed: small text pieces around the file readers.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/transport/http/reader.h"

namespace kova::transport::http {

class Form {
 public:
  // A form with a fresh random boundary.
  Form();
  explicit Form(std::string boundary);

  const std::string& Boundary() const { return boundary_; }
  // "multipart/form-data; boundary=" followed by the boundary.
  std::string ContentType() const;

  void AddField(std::string_view name, std::string_view value);
  // A file part; `type_line` is the part's content-type header line.
  void AddFile(std::string_view field, std::string_view file_name, ReaderPtr content,
               std::string_view type_line = "Content-Type: application/octet-stream");
  // The body: every part in the order added, then the closing boundary. Ends the form.
  ReaderPtr Finish();

 private:
  void BeginPart(std::string_view disposition, std::string_view extra_line);

  std::string boundary_;
  std::vector<ReaderPtr> pieces_;
  std::string text_;
  bool any_part_ = false;
};

// A name as written between double quotes in a part header: `\` and `"` escaped, line breaks removed.
std::string QuoteName(std::string_view name);

}  // namespace kova::transport::http
