#include "wav.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace capture_tool {
namespace {

template <typename T>
T read_le(const unsigned char* p) {
  T value{};
  std::memcpy(&value, p, sizeof value);
  return value;
}

}  // namespace

WavAudio read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  WavAudio audio;
  std::uint16_t bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const auto size = read_le<std::uint32_t>(bytes.data() + at + 4);
    const unsigned char* body = bytes.data() + at + 8;
    // Streaming writers (espeak-ng) leave the sizes open; clamp chunks to the file.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
      audio.channels = read_le<std::uint16_t>(body + 2);
      audio.rate = read_le<std::uint32_t>(body + 4);
      bits = read_le<std::uint16_t>(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && bits == 16 && audio.channels > 0) {
      audio.samples.resize(available / 2);
      for (std::size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = static_cast<float>(read_le<std::int16_t>(body + 2 * i)) / 32768.0f;
      return audio;
    }
    at += 8 + std::min<std::size_t>(size, bytes.size()) + (size & 1u);
  }
  return {};
}

}  // namespace capture_tool
