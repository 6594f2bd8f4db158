// Real audio for tests: WAV files, German speech from espeak-ng, silence and noise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fixtures {

struct Audio {
  std::vector<float> samples;  // mono
  std::uint32_t rate = 0;
};

// Reads a 16-bit PCM WAV file and downmixes it to mono. Empty samples on any error.
Audio read_wav(const std::filesystem::path& path);

// Writes German speech from `espeak-ng -v de` as a WAV file; false when espeak-ng failed.
bool write_german_speech_wav(const std::string& text, const std::filesystem::path& out);

// German speech from `espeak-ng -v de`, converted to 16 kHz mono with the engine's resampler.
std::vector<float> german_speech(const std::string& text);

std::vector<float> silence(std::size_t samples);
// Gaussian white noise with the given RMS level in dBFS, reproducible from `seed`.
std::vector<float> white_noise(std::size_t samples, double dbfs, unsigned seed = 1);

// The shared test files beside the repository.
std::filesystem::path shared_dir();

}  // namespace fixtures
