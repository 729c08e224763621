// XLSX input: the workbook opened from memory with minizip, its parts parsed with expat.
#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "pkg/io-engine/xlsx.h"

namespace kova::io_engine::detail {
namespace {

// ---- the archive, read from memory ----

struct Memory {
  const std::string* bytes;
  std::size_t pos = 0;
};

voidpf MemOpen(voidpf opaque, const void*, int) { return opaque; }
uLong MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  std::size_t n = std::min<std::size_t>(size, m->bytes->size() - std::min(m->pos, m->bytes->size()));
  std::memcpy(buf, m->bytes->data() + m->pos, n);
  m->pos += n;
  return static_cast<uLong>(n);
}
uLong MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T MemTell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }
long MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->bytes->size();
  if (base + offset > m->bytes->size()) return -1;
  m->pos = static_cast<std::size_t>(base + offset);
  return 0;
}
int MemClose(voidpf, voidpf) { return 0; }
int MemError(voidpf, voidpf) { return 0; }

// The archive's members expand to at most `budget` bytes in all: by what they declare and by what
// is actually inflated, so that a member lying about its size is stopped too.
class Archive {
 public:
  Archive(const std::string& bytes, std::size_t budget) : memory_{&bytes}, budget_(budget) {
    zlib_filefunc64_def f{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &memory_};
    zip_ = unzOpen2_64("workbook", &f);
  }
  ~Archive() {
    if (zip_) unzClose(zip_);
  }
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

  // The part's bytes; none when the archive lacks it, an error when it cannot be read.
  errors::Result<std::optional<std::string>> Part(const std::string& name) {
    if (unzLocateFile(zip_, name.c_str(), 0) != UNZ_OK) return std::optional<std::string>();
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return errors::New("zip: not a valid zip file");
    }
    if (info.uncompressed_size > budget_) return ErrTooLarge();
    if (unzOpenCurrentFile(zip_) != UNZ_OK) return errors::New("zip: not a valid zip file");
    std::string out;
    char block[16 * 1024];
    int n;
    while ((n = unzReadCurrentFile(zip_, block, sizeof block)) > 0) {
      out.append(block, static_cast<std::size_t>(n));
      if (out.size() > budget_) break;
    }
    int closed = unzCloseCurrentFile(zip_);
    if (out.size() > budget_) return ErrTooLarge();
    if (n < 0 || closed != UNZ_OK) return errors::New("zip: checksum error");
    budget_ -= out.size();
    return std::optional<std::string>(std::move(out));
  }

 private:
  Memory memory_;
  std::size_t budget_;
  unzFile zip_ = nullptr;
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

// Runs a SAX handler over a document; H has Start(name, attrs), End(name) and Text(s).
template <class H>
errors::error ParseXML(const std::string& xml, H& handler) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) return errors::New("xml: out of memory");
  XML_SetUserData(p, &handler);
  XML_SetElementHandler(
      p, [](void* h, const char* n, const char** a) { static_cast<H*>(h)->Start(Local(n), a); },
      [](void* h, const char* n) { static_cast<H*>(h)->End(Local(n)); });
  XML_SetCharacterDataHandler(p, [](void* h, const char* s, int len) {
    static_cast<H*>(h)->Text(std::string_view(s, static_cast<std::size_t>(len)));
  });
  errors::error err;
  if (XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR) {
    err = errors::New(std::string("xml: ") + XML_ErrorString(XML_GetErrorCode(p)));
  }
  XML_ParserFree(p);
  return err;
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

// Shared strings: the texts of each <si>, phonetic runs left out.
struct SharedStringsHandler {
  std::vector<std::string> strings;
  bool in_si = false;
  bool in_t = false;
  int in_phonetic = 0;
  void Start(std::string_view n, const char**) {
    if (n == "si") {
      in_si = true;
      strings.emplace_back();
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
    if (in_t) strings.back().append(s);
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
  const std::vector<std::string>* shared;
  std::vector<SheetRow> rows;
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
      text = number && i < shared->size() ? (*shared)[i] : std::string();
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

}  // namespace

errors::Result<std::vector<SheetRow>> ReadFirstSheet(const std::string& bytes, std::size_t limit) {
  Archive zip(bytes, limit);
  if (!zip.ok()) return errors::New("zip: not a valid zip file");
  if (auto err = zip.CheckDeclared()) return err;
  auto workbook = zip.Part("xl/workbook.xml");
  if (!workbook) return workbook.err();
  if (!*workbook) return errors::New("xlsx: the workbook part is missing");
  WorkbookHandler book;
  if (auto err = ParseXML(**workbook, book)) return err;
  if (book.first_rid.empty()) return std::vector<SheetRow>();

  auto rels = zip.Part("xl/_rels/workbook.xml.rels");
  if (!rels) return rels.err();
  RelsHandler links;
  if (*rels) {
    if (auto err = ParseXML(**rels, links)) return err;
  }
  auto target = links.targets.find(book.first_rid);
  std::string path = target != links.targets.end() ? SheetPath(target->second) : "xl/worksheets/sheet1.xml";

  SharedStringsHandler strings;
  auto shared = zip.Part("xl/sharedStrings.xml");
  if (!shared) return shared.err();
  if (*shared) {
    if (auto err = ParseXML(**shared, strings)) return err;
  }
  auto sheet = zip.Part(path);
  if (!sheet) return sheet.err();
  if (!*sheet) return std::vector<SheetRow>();
  SheetHandler rows{&strings.strings};
  if (auto err = ParseXML(**sheet, rows)) return err;
  rows.EndRow();
  return std::move(rows.rows);
}

std::vector<std::string> Cells(SheetRow row) {
  std::vector<std::string> out(row.empty() ? 0 : row.back().first + 1);
  for (auto& [col, text] : row) out[col] = std::move(text);
  return out;
}

}  // namespace kova::io_engine::detail
