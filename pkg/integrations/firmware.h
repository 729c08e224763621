#pragma once
// What callers of the firmware upload need to know of its body.
#include <cstdint>
#include <string>

namespace kova::integrations {

// The length of the body that UpdateFirmware sends for a file of `fileSize` bytes: the file and
// the multipart framing around it.
std::int64_t FirmwareUploadLength(const std::string& checksum, const std::string& fileName, std::int64_t fileSize);

}  // namespace kova::integrations
