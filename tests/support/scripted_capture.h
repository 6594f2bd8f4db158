// A capture the tests control: hand-played sources, and providers that turn each segment into
// "Satz N" at once. The real Whisper provider is covered by its own tests.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "manual_sources.h"
#include "meeting_capture/pipeline.h"

namespace fixtures {

// Each transcription first waits for `gate`, where one is given.
meeting_capture::CaptureParams scripted_capture_params(std::shared_ptr<ManualSources> sources,
                                                       std::optional<std::shared_future<void>> gate = std::nullopt);

// Copies the test models into `data_dir`/models under the product's file names, so a start
// finds them present.
void install_test_models(const std::filesystem::path& data_dir);

}  // namespace fixtures
