// The user import's readers: any upload is recognised and read record by record, or refused, and
// never ends the process. The first byte chooses the way in: recognition as the import does it,
// one of the three codecs whatever the bytes, or the rest packed as the parts of a workbook (split
// at NUL bytes: sheet, shared strings, workbook, relationships), so that the parts reach expat
// past the archive's checksums.
#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/io-engine/engine.h"

namespace io = kova::io_engine;
namespace rec = kova::shared::record;

namespace {

constexpr std::int64_t kLimitMB = 1;

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

// A ZIP archive of stored (uncompressed) members.
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, central;
  for (const auto& [name, data] : members) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto size = static_cast<std::uint32_t>(data.size());
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u}) Put16(out, v);
    for (std::uint32_t v : {crc, size, size}) Put32(out, v);
    Put16(out, static_cast<std::uint32_t>(name.size()));
    Put16(out, 0);
    out += name;
    out += data;
    Put32(central, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) Put16(central, v);
    for (std::uint32_t v : {crc, size, size}) Put32(central, v);
    for (std::uint32_t v : {static_cast<std::uint32_t>(name.size()), 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, 0);
    Put32(central, offset);
    central += name;
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  const auto count = static_cast<std::uint32_t>(members.size());
  for (std::uint32_t v : {0u, 0u, count, count}) Put16(out, v);
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, at);
  Put16(out, 0);
  return out;
}

std::string Workbook(std::string_view parts) {
  std::vector<std::string> part{"", "", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)",
                                R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
                                R"(</Relationships>)"};
  for (std::size_t i = 0; i < part.size() && !parts.empty(); ++i) {
    auto nul = parts.find('\0');
    part[i] = std::string(parts.substr(0, nul));
    parts = nul == std::string_view::npos ? std::string_view() : parts.substr(nul + 1);
  }
  return StoredZip({{"[Content_Types].xml", "<Types/>"},
                    {"xl/worksheets/sheet1.xml", part[0]},
                    {"xl/sharedStrings.xml", part[1]},
                    {"xl/workbook.xml", part[2]},
                    {"xl/_rels/workbook.xml.rels", part[3]}});
}

// Reads every record as the import does, each laid into a map and written as JSON.
void ReadAll(const io::Engine& engine, std::string_view extension, std::string bytes) {
  auto codec = engine.ReadWriter(extension);
  if (!codec) return;
  io::BytesReader in(std::move(bytes));
  for (int guard = 0; guard < 100000; ++guard) {
    io::Record record;
    auto read = (*codec)->Read(&in, record);
    if (read.err) return;
    std::map<std::string, rec::Any> row;
    for (auto& [name, value] : record) row[name] = std::move(value);
    (void)rec::ToJson(row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto engine = io::NewEngine({.csv_delimiter = ',', .file_max_size_mb = kLimitMB});
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto kind = engine->DetectMIME(rest, {});
      if (kind) ReadAll(*engine, kind->extension, std::string(rest));
      break;
    }
    case 1: ReadAll(*engine, "csv", std::string(rest)); break;
    case 2: ReadAll(*engine, "json", std::string(rest)); break;
    case 3: ReadAll(*engine, "xlsx", std::string(rest)); break;
    default: ReadAll(*engine, "xlsx", Workbook(rest)); break;
  }
  return 0;
}
