// What a capture runs with: the transcriber chosen, where its models come from, where its audio is
// spooled, the environment's switches.
#pragma once

#include <filesystem>

#include "app_handle.h"
#include "meeting_capture/pipeline.h"

namespace app {

// The pipeline's parameters for a new capture spooled to `spool_folder`. Nothing here waits for a
// download: the capture fetches its models while it records, with progress and failures going to
// the page ("model:download-progress", "model:failed"); the speaker model is optional, and a
// failed fetch of it is not tried again for a few minutes.
meeting_capture::CaptureParams prepare_capture_params(AppHandle& app, const std::filesystem::path& model_dir,
                                                      const std::filesystem::path& spool_folder);

}  // namespace app
