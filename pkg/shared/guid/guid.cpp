#include "pkg/shared/guid/guid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>

namespace kova::shared::guid {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
constexpr std::size_t kLength = 20;

std::uint32_t Random32() {
  std::random_device rd;
  return rd();
}

std::string ReadMachineID() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\n')) id.pop_back();
  if (!id.empty()) return id;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

std::array<std::uint8_t, 3> MachinePart() {
  std::array<std::uint8_t, 3> out{};
  std::string id = ReadMachineID();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!id.empty() && EVP_Digest(id.data(), id.size(), digest, &len, EVP_md5(), nullptr) == 1 && len >= 3) {
    std::copy(digest, digest + 3, out.begin());
  } else {
    std::uint32_t r = Random32();
    out = {static_cast<std::uint8_t>(r >> 16), static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)};
  }
  return out;
}

struct Process {
  std::array<std::uint8_t, 3> machine = MachinePart();
  std::uint16_t pid = static_cast<std::uint16_t>(getpid());
  std::atomic<std::uint32_t> counter{Random32()};
};

Process& Self() {
  static Process p;
  return p;
}

// Read once at start so every identifier of the process carries the same parts.
[[maybe_unused]] const Process& kInit = Self();

}  // namespace

std::string New() {
  Process& p = Self();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto t = static_cast<std::uint32_t>(secs.count());
  std::uint32_t n = p.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
  std::array<std::uint8_t, 12> b = {static_cast<std::uint8_t>(t >> 24),
                                    static_cast<std::uint8_t>(t >> 16),
                                    static_cast<std::uint8_t>(t >> 8),
                                    static_cast<std::uint8_t>(t),
                                    p.machine[0],
                                    p.machine[1],
                                    p.machine[2],
                                    static_cast<std::uint8_t>(p.pid >> 8),
                                    static_cast<std::uint8_t>(p.pid),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n)};
  std::string out;
  out.reserve(kLength);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t byte : b) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

bool IsValid(std::string_view id) {
  if (id.size() != kLength) return false;
  for (char c : id) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kova::shared::guid
