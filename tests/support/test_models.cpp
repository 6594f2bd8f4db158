#include "test_models.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "audio_fixtures.h"
#include "parakeet_test_model.h"
#include "whisper_test_model.h"

namespace fixtures {

namespace {

// Test programs run in parallel in one directory: write aside, then rename into place, so no
// program ever reads a file another one is still writing.
template <typename Write>
std::filesystem::path write_once(const char* name, Write write) {
  const std::filesystem::path p = std::filesystem::current_path() / name;
  std::filesystem::path part = p;
  part += "." + std::to_string(::getpid());
  if (const auto error = write(part); !error.empty()) {
    std::fprintf(stderr, "cannot write the test model: %s\n", error.c_str());
    std::abort();
  }
  std::filesystem::rename(part, p);
  return p;
}

}  // namespace

const std::filesystem::path& tiny_whisper_model() {
  static const std::filesystem::path path = write_once("tiny-test-model.bin", [](const std::filesystem::path& part) {
    auto dims = test_model::tiny();
    dims.n_text_ctx = 64;
    return test_model::write(part, dims);
  });
  return path;
}

const std::filesystem::path& tiny_parakeet_model() {
  static const std::filesystem::path path = write_once("tiny-parakeet-model.bin", [](const std::filesystem::path& part) {
    return test_model::write_parakeet(part, test_model::parakeet_tiny());
  });
  return path;
}

std::filesystem::path silero_model() { return shared_dir() / "models/ggml-silero-v6.2.0.bin"; }

}  // namespace fixtures
