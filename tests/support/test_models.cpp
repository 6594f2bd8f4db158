#include "test_models.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "audio_fixtures.h"
#include "whisper_test_model.h"

namespace fixtures {

const std::filesystem::path& tiny_whisper_model() {
  static const std::filesystem::path path = [] {
    auto dims = test_model::tiny();
    dims.n_text_ctx = 64;
    // Test programs run in parallel in one directory: write aside, then rename into place, so no
    // program ever reads a file another one is still writing.
    const std::filesystem::path p = std::filesystem::current_path() / "tiny-test-model.bin";
    std::filesystem::path part = p;
    part += "." + std::to_string(::getpid());
    if (const auto error = test_model::write(part, dims); !error.empty()) {
      std::fprintf(stderr, "cannot write the test model: %s\n", error.c_str());
      std::abort();
    }
    std::filesystem::rename(part, p);
    return p;
  }();
  return path;
}

std::filesystem::path silero_model() { return shared_dir() / "models/ggml-silero-v6.2.0.bin"; }

}  // namespace fixtures
