// What a capture runs with: the transcriber chosen, its models fetched, the environment's switches.
#pragma once

#include <filesystem>

#include "app_handle.h"
#include "meeting_capture/pipeline.h"

namespace app {

// The pipeline's parameters for a new capture. Blocks while models download (progress goes to the
// page); the speaker model is optional and its failure only a line and a "model:failed" event.
meeting_capture::Result<meeting_capture::CaptureParams> prepare_capture_params(AppHandle& app,
                                                                               const std::filesystem::path& model_dir);

}  // namespace app
