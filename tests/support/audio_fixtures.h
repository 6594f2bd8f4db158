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

// Writes German speech from `espeak-ng -v VOICE` as a WAV file; false when espeak-ng failed.
// Other voices of the language ("de+f3", a woman's) tell two speakers apart.
bool write_german_speech_wav(const std::string& text, const std::filesystem::path& out, const std::string& voice = "de");

// German speech from espeak-ng, converted to 16 kHz mono with the engine's resampler.
std::vector<float> german_speech(const std::string& text, const std::string& voice = "de");

// Writes 16 kHz mono samples as a 16-bit PCM WAV file (clipped to -1.0 .. 1.0).
void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples);

std::vector<float> silence(std::size_t samples);
// Gaussian white noise with the given RMS level in dBFS, reproducible from `seed`.
std::vector<float> white_noise(std::size_t samples, double dbfs, unsigned seed = 1);
// Adds to `heard` the loudspeakers' echo of `played`: `delay` samples late, times `gain`, and later
// still by `drift` samples per sample (two clocks apart).
void add_echo(std::vector<float>& heard, const std::vector<float>& played, std::size_t delay, float gain,
              double drift = 0.0);

// The shared test files beside the repository.
std::filesystem::path shared_dir();

}  // namespace fixtures
