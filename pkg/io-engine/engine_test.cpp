/*
 * Tests the file engine by writing files to a string and reading them back from bytes in memory,
 * then comparing the result as text. Written and ReadAll drive the codecs as a caller would;
 * ReadFirstSheet and SheetRows go below them to the worksheet reader, and Text turns a record into
 * one comparable line. Workbooks with a chosen inner layout come from HandMadeWorkbook, on which
 * Bomb builds. ReadAll appends to the records it is given, so a test that reads twice into one
 * vector clears it where earlier records would show.
 */
#include "pkg/io-engine/engine.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <malloc.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pkg/io-engine/detect.h"
#include "pkg/io-engine/xlsx.h"

namespace kova::io_engine {
namespace {

using Rows = std::vector<std::vector<std::string>>;
// Four columns, so that rows of one, two or three cells show how a writer fills up a short row.
const std::vector<std::string> kHeader{"Name", "City", "Note", "Extra"};
// The 1 MiB size limit passed to OpenFirstSheet when the worksheet reader is called directly.
constexpr std::size_t kLimit = 1u << 20;

// Checks with EXPECT, not ASSERT, because a gtest ASSERT returns without a value and so can't
// stand in a function that returns a string.
std::string Written(std::string_view extension, const std::vector<std::string>& header, const Rows& rows) {
  auto codec = NewEngine()->ReadWriter(extension);
  EXPECT_TRUE(codec.ok());
  StringWriter out;
  EXPECT_EQ((*codec)->Write(out, header, rows), nullptr);
  return out.text;
}

// Every record of a file as (key, text) pairs; the last Read's result is returned too.
ReadResult ReadAll(std::string_view extension, std::string bytes, std::vector<Record>& records, Options o = {}) {
  // One codec and one reader serve the whole loop, since a codec keeps its place in the file
  // between calls. The end of the file also arrives as an error, "EOF", so the loop has a single
  // exit; records read before a failure stay in the vector.
  auto codec = NewEngine(o)->ReadWriter(extension);
  EXPECT_TRUE(codec.ok());
  BytesReader in(std::move(bytes));
  while (true) {
    Record r;
    auto res = (*codec)->Read(&in, r);
    if (res.err) return res;
    records.push_back(std::move(r));
  }
}

// The first sheet's rows as stored.
errors::Result<std::vector<detail::SheetRow>> ReadFirstSheet(const std::string& file) {
  // A failure to open the workbook is returned as it is, so that a test can tell it from a sheet
  // without rows.
  auto sheet = detail::OpenFirstSheet(file, kLimit);
  if (!sheet) return sheet.err();
  std::vector<detail::SheetRow> out;
  while (true) {
    // The answer has two layers: the outer one tells a failure, the inner one is empty after the
    // last row. That is why the row itself is taken with two dereferences.
    auto row = (*sheet)->Next();
    if (!row) return row.err();
    if (!*row) return out;
    out.push_back(std::move(**row));
  }
}

// The first sheet's rows laid out from column "A".
errors::Result<Rows> SheetRows(const std::string& file) {
  auto sheet = ReadFirstSheet(file);
  if (!sheet) return sheet.err();
  Rows out;
  // Cells turns the stored cells into a dense row: A3 and C3 alone become three cells with an
  // empty one between. A far column makes a long row here, so the test with far references uses
  // ReadFirstSheet for its wide sheet.
  for (auto& row : *sheet) out.push_back(detail::Cells(std::move(row)));
  return out;
}

// A value that is not a string shows as "#" and the number of its kind, which keeps a JSON 7 apart
// from the string "7". A list gives "a=#8;" and an object "c=#9;", so reordering the kinds changes
// the texts expected below.
std::string Text(const Record& r) {
  std::string out;
  for (const auto& [k, v] : r) {
    out += k + "=";
    out += v.kind() == rec::Any::Kind::String ? v.AsString() : "#" + std::to_string(static_cast<int>(v.kind()));
    out += ";";
  }
  return out;
}

TEST(EngineTest, ContentTypesAndCodecs) {
  auto e = NewEngine();
  EXPECT_EQ(e->ContentType("csv"), "text/csv");
  EXPECT_EQ(e->ContentType("json"), "application/json");
  EXPECT_EQ(e->ContentType("xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // "txt" and "zip" have a codec but no content type of their own, and "CSV" shows that the lookup
  // minds the case.
  for (const char* other : {"txt", "zip", "CSV", ""}) EXPECT_EQ(e->ContentType(other), "application/unknown") << other;
  for (const char* ok : {"csv", "txt", "json", "xlsx", "zip"}) EXPECT_TRUE(e->ReadWriter(ok).ok()) << ok;
  auto bad = e->ReadWriter("pdf");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::Text(bad.err()), "undefined file type");
  auto a = e->ReadWriter("json");
  auto b = e->ReadWriter("json");
  // Two calls must give two codecs: a codec holds the state of the file it reads, so a shared one
  // would mix two files.
  EXPECT_NE(a->get(), b->get());
}

TEST(EngineTest, WritesEachFormat) {
  const Rows rows{{"Ann", "Oslo, NO"}, {"Bo \"B\"", "<a&b>", " lead", "x"}, {"line\nbreak"}};
  // Short rows are filled up to the header: "Ann" and "Oslo, NO" are followed by two empty fields,
  // hence the two commas at the end. A comma, a quote, a leading space or a line break makes a
  // field quoted, while "<a&b>" stays bare. Rows end in "\r\n", but a break inside a field keeps
  // its own bytes.
  EXPECT_EQ(
      Written("csv", kHeader, rows),
      "Name,City,Note,Extra\r\nAnn,\"Oslo, NO\",,\r\n\"Bo \"\"B\"\"\",<a&b>,\" lead\",x\r\n\"line\nbreak\",,,\r\n");
  // "Bo" has no second cell, so its "City" is written as an empty string and not left out.
  EXPECT_EQ(Written("json", {"Name", "City"}, {{"Ann", "<a&b>"}, {"Bo"}}),
            "[\n {\n  \"Name\": \"Ann\",\n  \"City\": \"\\u003ca\\u0026b\\u003e\"\n },\n {\n  \"Name\": \"Bo\",\n"
            "  \"City\": \"\"\n }\n]\n");
  // Without rows the list closes on the same line, and the column names appear nowhere in the
  // file.
  EXPECT_EQ(Written("json", kHeader, {}), "[]\n");
  EXPECT_EQ(Written("csv", kHeader, {}), "Name,City,Note,Extra\r\n");
}

// The bytes of one member of an archive held in memory.
std::string Member(const std::string& archive, const char* name) {
  // The archive goes through a temporary file because minizip's plain open call takes a path. A
  // member that is not found gives an empty string.
  auto path = std::filesystem::temp_directory_path() / "kova-engine-member.zip";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // minizip opens the path.
  std::ofstream(path, std::ios::binary) << archive;
  unzFile z = unzOpen64(path.c_str());
  std::string out;
  if (z && unzLocateFile(z, name, 0) == UNZ_OK && unzOpenCurrentFile(z) == UNZ_OK) {
    char block[4096];
    int n;
    while ((n = unzReadCurrentFile(z, block, sizeof block)) > 0) out.append(block, static_cast<std::size_t>(n));
    unzCloseCurrentFile(z);
  }
  if (z) unzClose(z);
  std::filesystem::remove(path);
  return out;
}

TEST(EngineTest, XlsxRoundTripKeepsFormulaLikeTextAsText) {
  // Texts a spreadsheet might take for formulas, with an empty cell once at the end of a row and
  // once in the middle, as the two read back differently.
  const Rows rows{{"=1+1", "@SUM(A1)", ""}, {"Ann", "", "3"}, {"+cmd|' /C calc'!A0", "-2+3", "\t=HYPERLINK(\"x\")"}};
  std::string file = Written("xlsx", {"A", "B", "C"}, rows);
  auto sheet = SheetRows(file);
  ASSERT_TRUE(sheet.ok()) << errors::Text(sheet.err());
  // The empty last cell of the first row is gone, since nothing is stored for it; the empty middle
  // cell returns, because "3" stands in column C beyond it.
  EXPECT_EQ(*sheet, (Rows{{"A", "B", "C"}, {"=1+1", "@SUM(A1)"}, {"Ann", "", "3"}, rows[2]}));
  std::string xml = Member(file, "xl/worksheets/sheet1.xml");
  ASSERT_NE(xml.find("<sheetData>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<f>"), std::string::npos) << "no cell is a formula: " << xml;
  EXPECT_EQ(xml.find(" t=\"n\""), std::string::npos) << xml;
  std::size_t cells = 0;
  // The space in "<c " keeps other elements whose names begin with "c", such as "<cols>", out of
  // the count.
  for (auto at = xml.find("<c "); at != std::string::npos; at = xml.find("<c ", at + 1)) {
    ++cells;
    auto end = xml.find('>', at);
    // Takes the opening tag only, so that text inside the cell can't satisfy the search for its
    // type.
    auto head = xml.substr(at, end - at);
    EXPECT_TRUE(head.find("t=\"inlineStr\"") != std::string::npos || head.find("t=\"s\"") != std::string::npos)
        << "every cell is a text: " << head;
  }
  // Three header cells, then two, two and three cells that are not empty: 3 + 2 + 2 + 3 = 10.
  EXPECT_EQ(cells, 10u) << "empty cells are left out";

  std::vector<Record> records;
  auto end = ReadAll("xlsx", file, records);
  EXPECT_EQ(errors::Text(end.err), "EOF");
  ASSERT_EQ(records.size(), 3u);
  // The first "=" ends the key and the second belongs to the value "=1+1". There is no "C",
  // because the row's last stored cell is in column B; the next record does show its gap as "B=;".
  EXPECT_EQ(Text(records[0]), "A==1+1;B=@SUM(A1);");
  EXPECT_EQ(Text(records[1]), "A=Ann;B=;C=3;");
}

// A workbook made by hand: shared strings, inline strings, numbers, a gap and a second sheet; its
// members packed at the zlib `level` (0 stores them as they are).
std::string HandMadeWorkbook(const std::string& sheet1, int level = 6) {
  // The parameter is the content of the sheet listed first in the workbook, though it is stored as
  // sheet2.xml. The order in the workbook and the order of the member names disagree on purpose,
  // so a reader that goes by names gets the wrong sheet.
  auto path = std::filesystem::temp_directory_path() / "kova-engine-test.xlsx";
  zipFile z = zipOpen64(path.c_str(), 0);
  auto add = [&](const char* name, const std::string& body) {
    zipOpenNewFileInZip64(z, name, nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 0);
    zipWriteInFileInZip(z, body.data(), static_cast<unsigned>(body.size()));
    zipCloseFileInZip(z);
  };
  add("[Content_Types].xml", "<Types/>");
  add("xl/workbook.xml",
      R"(<workbook xmlns:r="urn:r"><sheets><sheet name="First" r:id="rId7"/><sheet name="Second" r:id="rId8"/></sheets></workbook>)");
  // "First" has the id rId7, which leads to sheet2.xml by an absolute target; rId8 leads to
  // sheet1.xml by a relative one. Both forms of target and the reversed order are thus covered.
  add("xl/_rels/workbook.xml.rels",
      R"(<Relationships><Relationship Id="rId8" Target="worksheets/sheet1.xml"/><Relationship Id="rId7" Target="/xl/worksheets/sheet2.xml"/></Relationships>)");
  // The second string comes in two runs that must be joined to "firstName", and its phonetic run
  // "x" must not be added. The third holds an entity to be decoded.
  add("xl/sharedStrings.xml",
      R"(<sst><si><t>userId</t></si><si><r><t>first</t></r><r><t>Name</t></r><rPh><t>x</t></rPh></si><si><t>Ann &amp; Bo</t></si></sst>)");
  // A decoy: a 9 in a result means that the second sheet was read.
  add("xl/worksheets/sheet1.xml",
      "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>9</v></c></row></sheetData></worksheet>");
  add("xl/worksheets/sheet2.xml", sheet1);
  // Closing writes the archive's central directory, so it has to come before the bytes are read
  // back.
  zipClose(z, nullptr);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses round the first iterator keep this line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

TEST(EngineTest, ReadsTheFirstSheetWithSharedAndInlineStrings) {
  // Row 2 and cell B3 are absent, and C3 has no type, so its value is a number that must come back
  // as the text "42.5".
  std::string file = HandMadeWorkbook(
      R"(<worksheet><sheetData>)"
      R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><t>age</t></is></c></row>)"
      R"(<row r="3"><c r="A3" t="s"><v>2</v></c><c r="C3"><v>42.5</v></c></row>)"
      R"(</sheetData></worksheet>)");
  auto sheet = SheetRows(file);
  ASSERT_TRUE(sheet.ok()) << errors::Text(sheet.err());
  EXPECT_EQ(*sheet, (Rows{{"userId", "firstName", "age"}, {"Ann & Bo", "", "42.5"}})) << "the missing row is no record";

  // An empty list of rows and, below, a sheet without any list are both valid and simply hold no
  // records.
  EXPECT_TRUE(ReadFirstSheet(HandMadeWorkbook("<worksheet><sheetData/></worksheet>"))->empty());
  std::vector<Record> records;
  EXPECT_EQ(errors::Text(ReadAll("xlsx", HandMadeWorkbook("<worksheet/>"), records).err), "EOF");
  EXPECT_TRUE(records.empty());
  // Starts with the signature of a zip entry but is no archive; it must end in a failure other
  // than "EOF", or a damaged upload would pass for an empty one.
  auto broken = ReadAll("xlsx", "PK\x03\x04 not really", records);
  EXPECT_NE(errors::Text(broken.err), "EOF");
}

// Cells far out in the sheet cost what they hold: a reference names a place, not an amount.
TEST(EngineTest, XlsxFarReferencesReadAsTheCellsTheyHold) {
  auto cell = [](const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  struct Case {
    std::string name, rows, records, end;
  };
  // 1048576 and XFD are the last row and column of an xlsx sheet. Rows without a value, such as
  // row 3 with its bare A3, give no record, and the first row that holds something is the header.
  // In the last case A1 comes after C1 and so takes the next column, D, and the cell without a
  // reference takes E; the second row's C2, D2 and E2 then fall under "c", "d" and "e".
  const std::vector<Case> cases = {
      {"last row of the sheet",
       "<row r=\"1\">" + cell("A1", "userId") + cell("B1", "first") + "</row><row r=\"1048576\">" +
           cell("A1048576", "u1") + cell("B1048576", "Ann") + "</row>",
       "userId=u1;first=Ann;|", "EOF"},
      {"blank rows between",
       "<row r=\"1\">" + cell("A1", "a") + "</row><row r=\"2\"/><row r=\"3\"><c r=\"A3\"/></row><row r=\"9\">" +
           cell("A9", "x") + "</row>",
       "a=x;|", "EOF"},
      {"header from a later row",
       "<row r=\"5\">" + cell("B5", "b") + "</row><row r=\"6\">" + cell("B6", "y") + "</row>", "b=y;|", "EOF"},
      {"last column under a short header", "<row>" + cell("A1", "a") + "</row><row>" + cell("XFD2", "z") + "</row>", "",
       "incompatible header schema"},
      {"cells out of order and without references",
       "<row>" + cell("C1", "c") + cell("A1", "d") + "<c t=\"inlineStr\"><is><t>e</t></is></c></row><row>" +
           cell("C2", "1") + cell("D2", "2") + cell("E2", "3") + "</row>",
       "c=1;d=2;e=3;|", "EOF"},
  };
  for (const auto& c : cases) {
    std::vector<Record> records;
    auto end =
        ReadAll("xlsx", HandMadeWorkbook("<worksheet><sheetData>" + c.rows + "</sheetData></worksheet>"), records);
    EXPECT_EQ(errors::Text(end.err), c.end) << c.name;
    std::string got;
    for (const auto& r : records) got += Text(r) + "|";
    EXPECT_EQ(got, c.records) << c.name;
  }

  // The header row and rows 2 to 299 make 299 rows. XFD is column 16384, so laid out in full they
  // would need about 4.9 million cells for the 300 that are there.
  std::string wide = "<row>" + cell("A1", "a") + cell("XFD1", "z") + "</row>";
  for (int r = 2; r < 300; ++r) wide += "<row>" + cell("XFD" + std::to_string(r), "v") + "</row>";
  auto file = HandMadeWorkbook("<worksheet><sheetData>" + wide + "</sheetData></worksheet>");
  auto sheet = ReadFirstSheet(file);
  ASSERT_TRUE(sheet.ok()) << errors::Text(sheet.err());
  ASSERT_EQ(sheet->size(), 299u);
  for (const auto& row : *sheet) ASSERT_LE(row.size(), 2u) << "a row holds its cells only";
  std::vector<Record> records;
  EXPECT_EQ(errors::Text(ReadAll("xlsx", file, records).err), "EOF");
  ASSERT_EQ(records.size(), 298u);
  // "a" is named in the header and therefore present though empty; the thousands of unnamed
  // columns between leave no trace.
  for (const auto& r : records) ASSERT_EQ(Text(r), "a=;z=v;") << "a record holds the named columns and its cells";
}

TEST(EngineTest, ReadsCsv) {
  struct Case {
    const char* name;
    std::string file;
    char delimiter;
    std::vector<std::string> records;
    std::int64_t count;
    std::string end;
  };
  const Case cases[] = {
      {"quoted fields",
       "a,b\r\n\"x,1\",\"say \"\"hi\"\"\"\r\n\r\n\"multi\nline\", sp\n",
       ',',
       {"a=x,1;b=say \"hi\";", "a=multi\nline;b= sp;"},
       2,
       "EOF"},
      {"semicolons", "a;b\n1;2,3\n", ';', {"a=1;b=2,3;"}, 1, "EOF"},
      {"field short on line 3", "a,b\n1,2\n3\n4,5\n", ',', {"a=1;b=2;"}, 1, "record on line 3: wrong number of fields"},
      {"bare quote", "a,b\n1,x\"y\n", ',', {}, 0, "parse error on line 2: bare \" in non-quoted-field"},
      {"byte-order mark stays", "\xEF\xBB\xBFid,b\n1,2\n", ',', {"\xEF\xBB\xBFid=1;b=2;"}, 1, "EOF"},
      {"empty", "", ',', {}, 0, "EOF"},
  };
  for (const auto& c : cases) {
    std::vector<Record> records;
    Options o;
    o.csv_delimiter = c.delimiter;
    auto res = ReadAll("csv", c.file, records, o);
    std::vector<std::string> texts;
    for (const auto& r : records) texts.push_back(Text(r));
    EXPECT_EQ(texts, c.records) << c.name;
    EXPECT_EQ(res.count, c.count) << c.name;
    EXPECT_EQ(errors::Text(res.err), c.end) << c.name;
  }
  // Without a reader the codec reports the end of the file.
  auto codec = NewCSV(',');
  Record r;
  EXPECT_EQ(errors::Text(codec->Read(nullptr, r).err), "EOF");
}

TEST(EngineTest, ReadsJson) {
  std::vector<Record> records;
  auto res = ReadAll("json", R"([{"userId":"7","age":30},{"userId":"8"}])", records);
  EXPECT_EQ(errors::Text(res.err), "EOF");
  ASSERT_EQ(records.size(), 2u);
  // The string "7" and the number 30 must stay different kinds, as a file of text cells could not
  // tell them apart.
  EXPECT_EQ(records[0][1].second.kind(), rec::Any::Kind::Int) << "numbers stay numbers";
  records.clear();
  res = ReadAll("json", R"({"userId":"7"})", records);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(res.count, 1);
  // The first byte alone decides between a list and one object. Here it is a space, so the "["
  // that follows comes where an object is expected.
  records.clear();
  res = ReadAll("json", " [{\"userId\":\"7\"}]", records);
  EXPECT_NE(errors::Text(res.err), "EOF") << "a leading space makes it one object, which it is not";
  EXPECT_TRUE(records.empty());
  res = ReadAll("json", "", records);
  EXPECT_EQ(errors::Text(res.err), "EOF");

  // Read an object at a time, a document is still refused as a whole would be: after the records
  // before the fault.
  struct Case {
    const char* name;
    std::string file;
    std::string records, end;
  } cases[] = {
      {"nested values", R"([{"a":[1,{"b":null}],"c":{"d":true}}])", "a=#8;c=#9;|", "EOF"},
      {"a number in the list", R"([{"a":"1"},2])", "a=1;|", "json: cannot unmarshal a non-object into a record"},
      {"a list in the list", R"([[{"a":"1"}]])", "", "json: cannot unmarshal a non-object into a record"},
      {"a number", "7", "", "json: cannot unmarshal a non-object into a record"},
      {"two objects", R"({"a":"1"} {"b":"2"})", "a=1;|", "extra data"},
      {"cut short", R"([{"a":"1"},{"b")", "a=1;|", "incomplete JSON"},
  };
  // The records are compared as well as the error, which pins the order: in "cut short" the closed
  // first object is given before "incomplete JSON" is reported.
  for (const auto& c : cases) {
    records.clear();
    res = ReadAll("json", c.file, records);
    std::string got;
    for (const auto& r : records) got += Text(r) + "|";
    EXPECT_EQ(got, c.records) << c.name;
    EXPECT_EQ(errors::Text(res.err), c.end) << c.name;
  }
}

// A workbook whose one sheet holds a single cell of `size` blanks: small packed, large expanded.
std::string Bomb(std::size_t size) {
  // One run of equal bytes packs extremely well, which makes the expanded size independent of the
  // size of the file.
  return HandMadeWorkbook("<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" +
                          std::string(size, ' ') + "</t></is></c></row></sheetData></worksheet>");
}

TEST(EngineTest, XlsxIsReadWithinTheSizeLimitAlsoExpanded) {
  Options o;
  // One megabyte, against a cell that expands to 2 MiB from less than 64 KiB of file; only a check
  // made while expanding can refuse it.
  o.file_max_size_mb = 1;
  std::string bomb = Bomb(2u << 20);
  ASSERT_LT(bomb.size(), 64u * 1024) << "packed it is well within the limit";
  std::vector<Record> records;
  auto res = ReadAll("xlsx", bomb, records, o);
  EXPECT_TRUE(errors::Is(res.err, ErrTooLarge())) << errors::Text(res.err);
  EXPECT_TRUE(records.empty());

  // A member whose headers claim a small size never expands past its claim.
  std::string liar = bomb;
  const std::uint32_t claimed = 100;
  // A zip entry states its sizes twice, in the central directory ("PK\1\2") and in its local
  // header ("PK\3\4"), so both are patched to tell the same lie.
  for (auto sig : {std::string("PK\x01\x02", 4), std::string("PK\x03\x04", 4)}) {
    // Offset of the expanded size: 24 bytes into a central directory entry, 22 into a local
    // header. The member's name starts at 46 and at 30.
    const std::size_t size_at = sig[2] == '\x01' ? 24 : 22;
    for (auto at = liar.find(sig); at != std::string::npos; at = liar.find(sig, at + 4)) {
      std::size_t name_at = sig[2] == '\x01' ? 46 : 30;
      // The name is 24 characters long. Entries of other members are left alone, so that the
      // workbook opens as usual and the refusal comes from the sheet.
      if (liar.compare(at + name_at, 24, "xl/worksheets/sheet2.xml") != 0) continue;
      std::memcpy(liar.data() + at + size_at, &claimed, sizeof claimed);
    }
  }
  res = ReadAll("xlsx", liar, records, o);
  // Which error it is stays open; what matters is that it is not a normal end and that no record
  // was given.
  EXPECT_NE(errors::Text(res.err), "EOF") << "refused, not read";
  EXPECT_TRUE(records.empty());

  // The opposite case: the sheet is tiny, but 2 MiB of zeros behind the archive put the file
  // itself over the limit.
  res = ReadAll("xlsx", Bomb(1000) + std::string(2u << 20, '\0'), records, o);
  EXPECT_TRUE(errors::Is(res.err, ErrTooLarge())) << "the file itself is over the limit: " << errors::Text(res.err);

  records.clear();
  res = ReadAll("xlsx", Bomb(100 * 1024), records, o);
  EXPECT_EQ(errors::Text(res.err), "EOF") << "a workbook within the limit reads";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator tells its count; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process holds on its heap: exact, so a single-threaded test can bound what a reader
// holds.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers replace malloc, so glibc's own figures would not show what the test allocates.
  return __sanitizer_get_current_allocated_bytes();
#else
  // glibc serves large blocks by mmap and counts them apart from its arenas; without the second
  // figure a reader holding the whole file in one block could go unnoticed.
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A file of many tiny rows costs a reader the record it gives and a block of input, whatever the
// number of rows: nothing is held per row, and a workbook held in memory is read in place.
TEST(EngineTest, ReadersHoldOneRecordAtATime) {
  constexpr std::size_t kRows = 200000;
  // The three formats hold the same records, so one expected text, "userId=7;", serves them all.
  std::string csv = "userId\n", json = "[",
              sheet = "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>userId</t></is></c></row>";
  for (std::size_t i = 0; i < kRows; ++i) {
    csv += "7\n";
    json += i ? ",{\"userId\":\"7\"}" : "{\"userId\":\"7\"}";
    sheet += "<row><c><v>7</v></c></row>";
  }
  json += "]";
  sheet += "</sheetData></worksheet>";
  struct Case {
    const char* name;
    const char* extension;
    std::string file;
  } cases[] = {{"csv", "csv", csv},
               {"json", "json", json},
               {"xlsx", "xlsx", HandMadeWorkbook(sheet)},
               {"xlsx stored unpacked", "xlsx", HandMadeWorkbook(sheet, Z_NO_COMPRESSION)}};
  Options o;
  // Sixteen megabytes leave room for the sheet, which at 26 bytes a row expands to about 5.2
  // million bytes.
  o.file_max_size_mb = 16;
  for (auto& c : cases) {
    auto codec = NewEngine(o)->ReadWriter(c.extension);
    ASSERT_TRUE(codec.ok());
    BytesReader in(std::move(c.file));
    // Measured after the codec and the input exist, so that the peak shows only what reading adds.
    // The file was moved into the reader and is not counted.
    const std::size_t before = HeapInUse();
    std::size_t peak = 0, records = 0;
    Record r;
    while (true) {
      auto res = (*codec)->Read(&in, r);
      // The counts are unsigned. Taking the smaller of the two makes the difference zero, not a
      // huge number, when the heap has shrunk below its starting size.
      peak = std::max(peak, HeapInUse() - std::min(before, HeapInUse()));
      if (res.err) {
        EXPECT_EQ(errors::Text(res.err), "EOF") << c.name;
        break;
      }
      ASSERT_EQ(Text(r), "userId=7;") << c.name;
      ++records;
    }
    EXPECT_EQ(records, kRows) << c.name;
    // With 200000 records, even 6 bytes kept for each would come to 1.2 million and break this
    // bound of 1 MiB.
    EXPECT_LT(peak, 1u << 20) << c.name << ": held beyond the record and a block of input";
  }
}

TEST(EngineTest, RecordsLongerThanTheHeaderAreRefused) {
  std::vector<Record> records;
  // The xlsx writer stores the second cell although the header names one column; the refusal comes
  // when the file is read.
  auto res = ReadAll("xlsx", Written("xlsx", {"a"}, {{"1", "2"}}), records);
  EXPECT_EQ(errors::Text(res.err), "incompatible header schema");
  // The refused record is counted, so the count tells which record was at fault.
  EXPECT_EQ(res.count, 1);
}

TEST(EngineTest, DetectsUploadsByContent) {
  // Ends in a comma without a closing bracket. Longer than the sample, it still counts as JSON,
  // since the cut may be the sample's own; the short cut text among the cases has no such excuse
  // and is plain text.
  std::string long_json = "[";
  while (long_json.size() < 4000) long_json += R"({"userId":"12345","firstName":"Ann"},)";
  std::string xlsx = Written("xlsx", {"a"}, {{"1"}});
  std::string zip = HandMadeWorkbook("<worksheet/>");
  // The new prefix is as long as the old one, so the offsets in the archive stay right and it
  // remains a readable zip, only no longer a workbook.
  for (auto at = zip.find("xl/"); at != std::string::npos; at = zip.find("xl/", at)) zip.replace(at, 3, "yy/");
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;
    std::string extension;
  };
  // The binary sample gives its length because it holds zero bytes, where a plain literal would
  // end. Text split by semicolons is not taken for CSV.
  const Case cases[] = {
      {"json array", R"([{"a":"b"}])", "application/json", "json"},
      {"json cut by the sample", long_json, "application/json", "json"},
      {"json shorter than the sample, cut", R"([{"a":"b"},{"c")", "text/plain; charset=utf-8", "txt"},
      {"csv", "a,b,c\n1,2,3\n4,5,6\n", "text/csv", "csv"},
      {"semicolon text", "a;b\n1;2\n", "text/plain; charset=utf-8", "txt"},
      {"workbook", xlsx, ContentTypeXLSX().front(), "xlsx"},
      {"other zip", zip, "application/zip", "zip"},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "application/octet-stream", ""},
  };
  auto e = NewEngine();
  for (const auto& c : cases) {
    // An empty list of allowed types allows everything, also content of unknown type.
    auto d = e->DetectMIME(c.bytes, {});
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->type, c.type) << c.name;
    EXPECT_EQ(d->extension, c.extension) << c.name;
    EXPECT_TRUE(d->allowed) << c.name;
  }
  const std::vector<std::string> allowed{"text/plain", "text/csv"};
  // "hello" is detected with a charset parameter, yet matches the bare "text/plain" in the list.
  EXPECT_TRUE(e->DetectMIME("hello", allowed)->allowed) << "parameters are ignored";
  EXPECT_FALSE(e->DetectMIME(R"({"a":1})", allowed)->allowed);
}

TEST(EngineTest, ReadAtAndReadFull) {
  auto e = NewEngine();
  BytesReader in("abcdefgh");
  auto head = e->ReadAt(in, 3);
  EXPECT_EQ(*head, "abc");
  auto full = e->ReadFull(*head, in, 100);
  ASSERT_TRUE(full.ok());
  // ReadFull counts the bytes it read itself, the five of "defgh", and not the three passed in as
  // the head. The reader it returns starts with the head again and gives all eight.
  EXPECT_EQ(full->first, 5);
  EXPECT_EQ(*e->ReadAt(*full->second, 100), "abcdefgh");
  BytesReader short_in("xy");
  EXPECT_EQ(*e->ReadAt(short_in, 10), "xy");

  // Stands for a request body that is cut off by its own limit; ReadFull must report that as
  // ErrTooLarge, like a file over the engine's limit.
  class TooLarge final : public Reader {
   public:
    errors::Result<std::size_t> Read(char*, std::size_t) override { return errors::New("http: request too large"); }
  } big;
  auto refused = e->ReadFull("", big, 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(errors::Is(refused.err(), ErrTooLarge()));
}

// One small row may fit in a codec's buffer, so the writer's failure may show up only at the last
// flush; Write has to pass that one on too.
TEST(EngineTest, WriteFailuresAreReturned) {
  class Broken final : public Writer {
   public:
    errors::error Write(std::string_view) override { return errors::New("connection reset"); }
  } broken;
  for (const char* ext : {"csv", "json", "xlsx"}) {
    auto codec = NewEngine()->ReadWriter(ext);
    EXPECT_EQ(errors::Text((*codec)->Write(broken, {"a"}, {{"1"}})), "connection reset") << ext;
  }
}

}  // namespace
}  // namespace kova::io_engine
