#include "audio_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <unistd.h>

#include "meeting_capture/resample.h"

namespace fixtures {
namespace {

template <typename T>
T read_le(const unsigned char* p) {
  T value{};
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Audio read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return {};
  Audio audio;
  std::uint16_t channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const auto size = read_le<std::uint32_t>(bytes.data() + at + 4);
    const unsigned char* body = bytes.data() + at + 8;
    // espeak-ng streams with an unknown length; clamp chunks to the file.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && available >= 16) {
      channels = read_le<std::uint16_t>(body + 2);
      audio.rate = read_le<std::uint32_t>(body + 4);
      bits = read_le<std::uint16_t>(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && bits == 16 && channels > 0) {
      const std::size_t frames = available / (2u * channels);
      audio.samples.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c)
          sum += static_cast<float>(read_le<std::int16_t>(body + 2 * (f * channels + c))) / 32768.0f;
        audio.samples[f] = sum / static_cast<float>(channels);
      }
      return audio;
    }
    at += 8 + size + (size & 1u);
  }
  return {};
}

std::vector<float> german_speech(const std::string& text) {
  char name[] = "/tmp/brevora-espeak-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  const std::string command = "espeak-ng -v de -w " + shell_quote(name) + " " + shell_quote(text);
  std::vector<float> out;
  if (std::system(command.c_str()) == 0) {
    const Audio audio = read_wav(name);
    meeting_capture::Resampler resampler(audio.rate, 1);
    out = resampler.process(audio.samples);
  }
  std::filesystem::remove(name);
  return out;
}

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

std::vector<float> white_noise(std::size_t samples, double dbfs, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, static_cast<float>(std::pow(10.0, dbfs / 20.0)));
  std::vector<float> out(samples);
  for (auto& s : out) s = std::clamp(dist(rng), -1.0f, 1.0f);
  return out;
}

std::filesystem::path shared_dir() { return BREVORA_SHARED_DIR; }

}  // namespace fixtures
