#include "test_models.h"

#include <cstdio>
#include <cstdlib>

#include "audio_fixtures.h"
#include "whisper_test_model.h"

namespace fixtures {

const std::filesystem::path& tiny_whisper_model() {
  static const std::filesystem::path path = [] {
    auto dims = test_model::tiny();
    dims.n_text_ctx = 64;
    const std::filesystem::path p = std::filesystem::current_path() / "tiny-test-model.bin";
    if (const auto error = test_model::write(p, dims); !error.empty()) {
      std::fprintf(stderr, "cannot write the test model: %s\n", error.c_str());
      std::abort();
    }
    return p;
  }();
  return path;
}

std::filesystem::path silero_model() { return shared_dir() / "models/ggml-silero-v6.2.0.bin"; }

}  // namespace fixtures
