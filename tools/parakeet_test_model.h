// Writes Parakeet TDT model files in whisper.cpp's ggml format with random weights, for tests
// and benchmarks on machines that cannot download real weights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace test_model {

struct ParakeetDimensions {
  std::int32_t n_vocab = 1024;
  std::int32_t n_audio_ctx = 5000;  // mel frames one call encodes in one graph: 50 s
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 2;
  std::int32_t n_subsampling_channels = 16;
  std::int32_t n_pred_dim = 64;
  std::int32_t n_pred_layers = 2;
};

// Under a megabyte: loads and runs in a fraction of a second.
ParakeetDimensions parakeet_tiny();
// Parakeet TDT 0.6B v3's shapes at q8_0 (about 670 MB).
ParakeetDimensions parakeet_v3();

// Writes the model; returns an error text, empty on success. Random weights alone would make
// the decoder emit its per-frame maximum of tokens on every frame; the joint network's biases
// instead favour a word and the longest duration, so the decoder emits one token per 4 encoder
// frames (320 ms), about 3 a second, as it does for speech.
std::string write_parakeet(const std::filesystem::path& path, const ParakeetDimensions& dims, std::uint64_t seed = 1);

}  // namespace test_model
