// Writes Whisper model files in whisper.cpp's ggml format with random weights, for tests and
// benchmarks on machines that cannot download real weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_model {

struct Dimensions {
  std::int32_t n_vocab = 51866;
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 2;
  // The decoder context also bounds how many tokens a segment may decode (half of it); random
  // weights would otherwise run to the limit.
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 2;
  std::int32_t n_mels = 80;
  bool q5_0 = true;  // weight matrices q5_0, else F16
};

// A few MB: loads and runs in well under a second.
Dimensions tiny();
// large-v3-turbo's shapes at q5_0 (about 570 MB).
Dimensions large_v3_turbo();

// Writes the model; returns an error text, empty on success.
std::string write(const std::filesystem::path& path, const Dimensions& dims, std::uint64_t seed = 1);

}  // namespace test_model
