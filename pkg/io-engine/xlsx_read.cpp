// XLSX input: the workbook opened from memory with minizip, its parts inflated and parsed with expat
// a block at a time.
#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "pkg/io-engine/xlsx.h"

namespace kova::io_engine::detail {
namespace {

// ---- the archive, read from memory ----

struct Memory {
  std::string_view bytes;
  std::size_t pos = 0;
};

voidpf MemOpen(voidpf opaque, const void*, int) { return opaque; }
uLong MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  std::size_t n = std::min<std::size_t>(size, m->bytes.size() - std::min(m->pos, m->bytes.size()));
  std::memcpy(buf, m->bytes.data() + m->pos, n);
  m->pos += n;
  return static_cast<uLong>(n);
}
uLong MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T MemTell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }
long MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->bytes.size();
  if (base + offset > m->bytes.size()) return -1;
  m->pos = static_cast<std::size_t>(base + offset);
  return 0;
}
int MemClose(voidpf, voidpf) { return 0; }
int MemError(voidpf, voidpf) { return 0; }

// The archive's members expand to at most `budget` bytes in all: by what they declare and by what
// is actually inflated, so that a member lying about its size is stopped too.
class Archive {
 public:
  Archive(std::string_view bytes, std::size_t budget) : memory_{bytes}, budget_(budget) {
    zlib_filefunc64_def f{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &memory_};
    zip_ = unzOpen2_64("workbook", &f);
  }
  ~Archive() {
    if (open_) unzCloseCurrentFile(zip_);
    if (zip_) unzClose(zip_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  bool ok() const { return zip_ != nullptr; }

  // ErrTooLarge when the members together declare more than the budget.
  errors::error CheckDeclared() {
    std::uint64_t total = 0;
    for (int rc = unzGoToFirstFile(zip_); rc == UNZ_OK; rc = unzGoToNextFile(zip_)) {
      unz_file_info64 info{};
      if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
        return errors::New("zip: not a valid zip file");
      }
      total += info.uncompressed_size;
      if (total > budget_) return ErrTooLarge();
    }
    return nullptr;
  }

  // Starts reading the member; false when the archive lacks it. One member is read at a time.
  errors::Result<bool> Open(const std::string& name) {
    if (unzLocateFile(zip_, name.c_str(), 0) != UNZ_OK) return false;
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return errors::New("zip: not a valid zip file");
    }
    if (info.uncompressed_size > budget_) return ErrTooLarge();
    if (unzOpenCurrentFile(zip_) != UNZ_OK) return errors::New("zip: not a valid zip file");
    open_ = true;
    return true;
  }

  // The next inflated block of the open member into `block`; 0 at its end, once its checksum holds.
  errors::Result<std::size_t> Read(char* block, std::size_t size) {
    int n = unzReadCurrentFile(zip_, block, static_cast<unsigned>(size));
    if (n > 0) {
      if (static_cast<std::size_t>(n) > budget_) return ErrTooLarge();
      budget_ -= static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    open_ = false;
    int closed = unzCloseCurrentFile(zip_);
    if (n < 0 || closed != UNZ_OK) return errors::New("zip: checksum error");
    return std::size_t{0};
  }

 private:
  Memory memory_;
  std::size_t budget_;
  unzFile zip_ = nullptr;
  bool open_ = false;
};

// ---- the XML parts ----

std::string_view Local(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const char* Attr(const char** attrs, std::string_view name) {
  for (int i = 0; attrs[i]; i += 2) {
    if (Local(attrs[i]) == name) return attrs[i + 1];
  }
  return nullptr;
}

// A SAX handler fed a document in pieces; H has Start(name, attrs), End(name) and Text(s).
template <class H>
class XmlParser {
 public:
  explicit XmlParser(H& handler) : p_(XML_ParserCreate(nullptr)) {
    if (!p_) return;
    XML_SetUserData(p_, &handler);
    XML_SetElementHandler(
        p_, [](void* h, const char* n, const char** a) { static_cast<H*>(h)->Start(Local(n), a); },
        [](void* h, const char* n) { static_cast<H*>(h)->End(Local(n)); });
    XML_SetCharacterDataHandler(p_, [](void* h, const char* s, int len) {
      static_cast<H*>(h)->Text(std::string_view(s, static_cast<std::size_t>(len)));
    });
  }
  ~XmlParser() {
    if (p_) XML_ParserFree(p_);
  }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // The next piece; an empty last one ends the document.
  errors::error Feed(std::string_view piece, bool last) {
    if (!p_) return errors::New("xml: out of memory");
    if (XML_Parse(p_, piece.data(), static_cast<int>(piece.size()), last ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
      return errors::New(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p_)));
    }
    return nullptr;
  }

 private:
  XML_Parser p_;
};

constexpr std::size_t kBlock = 16 * 1024;

// Feeds the open member to `parser` a block at a time until it ends.
template <class H>
errors::error ParseMember(Archive& zip, XmlParser<H>& parser) {
  char block[kBlock];
  while (true) {
    auto n = zip.Read(block, sizeof block);
    if (!n) return n.err();
    if (auto err = parser.Feed(std::string_view(block, *n), *n == 0)) return err;
    if (*n == 0) return nullptr;
  }
}

// Parses the member with `handler`; false when the archive lacks it.
template <class H>
errors::Result<bool> ParsePart(Archive& zip, const std::string& name, H& handler) {
  auto found = zip.Open(name);
  if (!found || !*found) return found;
  XmlParser<H> parser(handler);
  if (auto err = ParseMember(zip, parser)) return err;
  return true;
}

// The first sheet's relationship id, then the target of that id.
struct WorkbookHandler {
  std::string first_rid;
  void Start(std::string_view n, const char** a) {
    if (n == "sheet" && first_rid.empty()) {
      const char* id = Attr(a, "id");
      first_rid = id ? id : "";
    }
  }
  void End(std::string_view) {}
  void Text(std::string_view) {}
};

struct RelsHandler {
  std::map<std::string, std::string> targets;
  void Start(std::string_view n, const char** a) {
    if (n != "Relationship") return;
    const char* id = Attr(a, "Id");
    const char* target = Attr(a, "Target");
    if (id && target) targets[id] = target;
  }
  void End(std::string_view) {}
  void Text(std::string_view) {}
};

// Shared strings: the texts of each <si>, phonetic runs left out, held end to end in one text.
struct SharedStrings {
  std::string text;
  std::vector<std::size_t> starts;  // where each string starts in `text`; the last runs to its end
  std::size_t size() const { return starts.size(); }
  std::string_view operator[](std::size_t i) const {
    std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    return std::string_view(text).substr(starts[i], end - starts[i]);
  }
};

struct SharedStringsHandler {
  SharedStrings strings;
  bool in_si = false;
  bool in_t = false;
  int in_phonetic = 0;
  void Start(std::string_view n, const char**) {
    if (n == "si") {
      in_si = true;
      strings.starts.push_back(strings.text.size());
    } else if (n == "rPh") {
      ++in_phonetic;
    } else if (n == "t" && in_si && !in_phonetic) {
      in_t = true;
    }
  }
  void End(std::string_view n) {
    if (n == "si") in_si = false;
    if (n == "rPh") --in_phonetic;
    if (n == "t") in_t = false;
  }
  void Text(std::string_view s) {
    if (in_t) strings.text.append(s);
  }
};

// The column index of a reference such as "BC12" (0 for "A").
std::optional<std::size_t> ColumnOf(const char* ref) {
  if (!ref) return std::nullopt;
  std::size_t col = 0;
  bool any = false;
  for (const char* p = ref; *p >= 'A' && *p <= 'Z'; ++p) {
    col = col * 26 + static_cast<std::size_t>(*p - 'A' + 1);
    any = true;
    if (col > 16384) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return col - 1;
}

// The rows of a sheet as stored: only the cells that hold a text, so that memory follows what the
// sheet holds, never the positions its references name. A row without any text is left out, as a
// blank line of a CSV file is.
struct SheetHandler {
  const SharedStrings* shared;
  std::deque<SheetRow> rows;  // the rows closed and not yet taken
  SheetRow row;
  bool in_row = false;
  std::string type;
  std::size_t col = 0;
  std::string value;
  bool in_cell = false;
  bool in_text = false;
  int in_phonetic = 0;

  // The column after the row's last cell.
  std::size_t Width() const { return row.empty() ? 0 : row.back().first + 1; }

  void EndRow() {
    if (!row.empty()) rows.push_back(std::move(row));
    row.clear();
  }

  void Start(std::string_view n, const char** a) {
    if (n == "row") {
      EndRow();
      in_row = true;
    } else if (n == "c") {
      const char* t = Attr(a, "t");
      type = t ? t : "";
      auto c = ColumnOf(Attr(a, "r"));
      col = std::max(c ? *c : Width(), Width());
      value.clear();
      in_cell = true;
    } else if (n == "rPh") {
      ++in_phonetic;
    } else if (in_cell && !in_phonetic && (n == "v" || n == "t")) {
      in_text = true;
    }
  }
  void End(std::string_view n) {
    if (n == "v" || n == "t") in_text = false;
    if (n == "rPh") --in_phonetic;
    if (n == "row" && in_row) {
      in_row = false;
      EndRow();
    }
    if (n != "c" || !in_cell) return;
    in_cell = false;
    std::string text = std::move(value);
    if (type == "s") {
      std::size_t i = 0;
      bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10;
      if (number) i = std::stoul(text);
      text = number && i < shared->size() ? std::string((*shared)[i]) : std::string();
    }
    if (!text.empty()) row.emplace_back(col, std::move(text));
  }
  void Text(std::string_view s) {
    if (in_text) value.append(s);
  }
};

std::string SheetPath(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  return "xl/" + target;
}

// The sheet's member, parsed as its rows are asked for.
class sheetReader final : public SheetReader {
 public:
  sheetReader(std::unique_ptr<Archive> zip, SharedStrings strings)
      : zip_(std::move(zip)), strings_(std::move(strings)), rows_{&strings_}, parser_(rows_) {}

  errors::Result<std::optional<SheetRow>> Next() override {
    char block[kBlock];
    while (rows_.rows.empty() && !ended_) {
      auto n = zip_->Read(block, sizeof block);
      if (!n) return n.err();
      if (auto err = parser_.Feed(std::string_view(block, *n), *n == 0)) return err;
      if (*n == 0) {
        rows_.EndRow();
        ended_ = true;
      }
    }
    if (rows_.rows.empty()) return std::optional<SheetRow>();
    SheetRow row = std::move(rows_.rows.front());
    rows_.rows.pop_front();
    return std::optional<SheetRow>(std::move(row));
  }

 private:
  std::unique_ptr<Archive> zip_;
  SharedStrings strings_;
  SheetHandler rows_;
  XmlParser<SheetHandler> parser_;
  bool ended_ = false;
};

// A sheet without rows.
class noRows final : public SheetReader {
 public:
  errors::Result<std::optional<SheetRow>> Next() override { return std::optional<SheetRow>(); }
};

}  // namespace

errors::Result<std::unique_ptr<SheetReader>> OpenFirstSheet(std::string_view bytes, std::size_t limit) {
  auto zip = std::make_unique<Archive>(bytes, limit);
  if (!zip->ok()) return errors::New("zip: not a valid zip file");
  if (auto err = zip->CheckDeclared()) return err;
  WorkbookHandler book;
  auto workbook = ParsePart(*zip, "xl/workbook.xml", book);
  if (!workbook) return workbook.err();
  if (!*workbook) return errors::New("xlsx: the workbook part is missing");
  if (book.first_rid.empty()) return std::unique_ptr<SheetReader>(std::make_unique<noRows>());

  RelsHandler links;
  if (auto rels = ParsePart(*zip, "xl/_rels/workbook.xml.rels", links); !rels) return rels.err();
  auto target = links.targets.find(book.first_rid);
  std::string path = target != links.targets.end() ? SheetPath(target->second) : "xl/worksheets/sheet1.xml";

  SharedStringsHandler strings;
  if (auto shared = ParsePart(*zip, "xl/sharedStrings.xml", strings); !shared) return shared.err();
  auto sheet = zip->Open(path);
  if (!sheet) return sheet.err();
  if (!*sheet) return std::unique_ptr<SheetReader>(std::make_unique<noRows>());
  return std::unique_ptr<SheetReader>(std::make_unique<sheetReader>(std::move(zip), std::move(strings.strings)));
}

std::vector<std::string> Cells(SheetRow row) {
  std::vector<std::string> out(row.empty() ? 0 : row.back().first + 1);
  for (auto& [col, text] : row) out[col] = std::move(text);
  return out;
}

}  // namespace kova::io_engine::detail
