// Model files for tests.
#pragma once

#include <filesystem>

namespace fixtures {

// A tiny random-weight Whisper model, written once per test program into the working directory.
// Its decoder context is short so random weights cannot decode for long.
const std::filesystem::path& tiny_whisper_model();

// A tiny random-weight Parakeet TDT model, written the same way.
const std::filesystem::path& tiny_parakeet_model();

// The shared Silero voice detector model.
std::filesystem::path silero_model();

}  // namespace fixtures
