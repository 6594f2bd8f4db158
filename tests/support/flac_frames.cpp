/*
 * Finds a frame in a FLAC byte string and recomputes its checksums. A caller loads a file whole,
 * locates two neighbouring frames, alters bytes between them, seals the frame and writes the
 * string back. Both checksums start at zero and shift the high bit out first, as FLAC defines
 * them.
 */
#include "flac_frames.h"

#include <cstdint>
#include <fstream>
#include <iterator>

namespace fixtures {
namespace {

std::uint8_t crc8(const std::string& bytes) {
  std::uint8_t crc = 0;
  for (const char byte : bytes) {
    crc ^= static_cast<std::uint8_t>(byte);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

std::uint16_t crc16(const std::string& bytes) {
  std::uint16_t crc = 0;
  for (const char byte : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<std::uint8_t>(byte) << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

}  // namespace

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::size_t spool_frame_at(const std::string& flac, int number) {
  // The header checksum rejects audio data that happens to contain the same five bytes.
  for (std::size_t i = 0; i + 6 <= flac.size(); ++i)
    if (flac.compare(i, 4, "\xff\xf8\xc5\x08") == 0 && flac[i + 4] == static_cast<char>(number) &&
        static_cast<std::uint8_t>(flac[i + 5]) == crc8(flac.substr(i, 5)))
      return i;
  return std::string::npos;
}

void seal_frame(std::string& flac, std::size_t begin, std::size_t end) {
  // This byte goes first because the CRC-16 covers it too. For a frame from 100 to 1100, the
  // CRC-16 runs over bytes 100 to 1097 and lands in 1098 and 1099, high byte first.
  flac[begin + 5] = static_cast<char>(crc8(flac.substr(begin, 5)));
  const std::uint16_t crc = crc16(flac.substr(begin, end - 2 - begin));
  flac[end - 2] = static_cast<char>(crc >> 8);
  flac[end - 1] = static_cast<char>(crc & 0xff);
}

}  // namespace fixtures
