// Models of large-v3-turbo's shapes with random weights, generated once per build tree into
// BREVORA_BENCH_MODEL_DIR and reused.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <type_traits>

#include "parakeet_test_model.h"
#include "whisper_test_model.h"

namespace bench {

template <typename Dims>
inline std::filesystem::path generated_model(const std::string& name, const Dims& dims) {
  const std::filesystem::path dir = BREVORA_BENCH_MODEL_DIR;
  std::filesystem::create_directories(dir);
  const auto p = dir / name;
  if (!std::filesystem::exists(p)) {
    std::fprintf(stderr, "generating %s ...\n", p.c_str());
    std::string error;
    if constexpr (std::is_same_v<Dims, test_model::ParakeetDimensions>) {
      error = test_model::write_parakeet(p.string() + ".part", dims);
    } else {
      error = test_model::write(p.string() + ".part", dims);
    }
    if (!error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    std::filesystem::rename(p.string() + ".part", p);
  }
  return p;
}

// The decoder context of 64 positions caps a segment at about 28 tokens, like real speech of
// 3.5 s; random weights would otherwise decode to the 224-token limit on every temperature
// fallback.
inline test_model::Dimensions turbo_ctx64_dims() {
  auto dims = test_model::large_v3_turbo();
  dims.n_text_ctx = 64;
  return dims;
}

inline const std::filesystem::path& turbo_ctx64_model() {
  static const auto path = generated_model("random-large-v3-turbo-q5_0-ctx64.bin", turbo_ctx64_dims());
  return path;
}

// large-v3-turbo's widths with 4 of its 32 encoder layers: the same kernels in an eighth of the
// time, for comparisons that need many runs on a noisy machine.
inline const std::filesystem::path& turbo_slice_model() {
  static const auto path = [] {
    auto dims = turbo_ctx64_dims();
    dims.n_audio_layer = 4;
    return generated_model("random-large-v3-turbo-q5_0-ctx64-4layers.bin", dims);
  }();
  return path;
}

// The full decoder context, for windows of any length.
inline const std::filesystem::path& turbo_model() {
  static const auto path = generated_model("random-large-v3-turbo-q5_0.bin", test_model::large_v3_turbo());
  return path;
}

// Parakeet TDT 0.6B v3's shapes at q8_0, decoding about 3 tokens a second.
inline const std::filesystem::path& parakeet_v3_model() {
  static const auto path = generated_model("random-parakeet-tdt-0.6b-v3-q8_0.bin", test_model::parakeet_v3());
  return path;
}

// The speaker network (ResNet34, 6.6 M parameters) with random weights at its real shapes, exported
// to ONNX by the tests' PyTorch reference script.
inline const std::filesystem::path& speaker_resnet34_model() {
  static const auto path = [] {
    const std::filesystem::path dir = std::filesystem::path(BREVORA_BENCH_MODEL_DIR) / "speaker";
    const auto file = dir / "resnet34_folded.onnx";
    if (!std::filesystem::exists(file)) {
      std::filesystem::create_directories(dir);
      std::fprintf(stderr, "generating %s ...\n", file.c_str());
      const std::string command = "/usr/bin/python3 " BREVORA_SOURCE_DIR "/tests/support/speaker_reference.py '" +
                                  dir.string() + "' " BREVORA_SOURCE_DIR "/../shared/audio/jfk.wav >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0 || !std::filesystem::exists(file)) {
        std::fprintf(stderr, "could not generate the speaker network (needs Debian's python3-torch)\n");
        std::exit(1);
      }
    }
    return file;
  }();
  return path;
}

}  // namespace bench
