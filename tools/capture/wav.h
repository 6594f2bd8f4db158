// Reading 16-bit PCM WAV files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace capture_tool {

struct WavAudio {
  std::vector<float> samples;  // interleaved, -1.0 .. 1.0
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// Empty samples and rate 0 when the file is missing or not 16-bit PCM.
WavAudio read_wav(const std::filesystem::path& path);

}  // namespace capture_tool
