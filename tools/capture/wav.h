// Reading 16-bit PCM WAV files, block by block, with the header checked before any sample.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace capture_tool {

inline constexpr std::uint16_t kMaxWavChannels = 32;

class WavReader {
 public:
  // Checks the header: PCM (or extensible PCM), 16 bits, 1-32 channels, 1000-768000 Hz, and a
  // data chunk. The error names the file and what is wrong with it.
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path);

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  // Bytes the data chunk declares beyond the end of the file; 0 when the size was left open.
  std::uint64_t missing_bytes() const { return missing_bytes_; }

  // Up to `frames` frames as interleaved floats in -1.0 .. 1.0; empty at the end of the data.
  std::vector<float> read(std::size_t frames);

 private:
  WavReader() = default;

  std::unique_ptr<std::ifstream> in_;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t remaining_bytes_ = 0;
  std::uint64_t missing_bytes_ = 0;
};

struct WavAudio {
  std::vector<float> samples;  // interleaved, -1.0 .. 1.0
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// The whole file at once, for short files.
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

}  // namespace capture_tool
