// What the page is told: the events, their payloads, and the pipeline's event handler.
#pragma once

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "capture_manager.h"
#include "meeting_capture/model.h"

namespace app {

inline constexpr const char* kStatusEvent = "capture:status";
inline constexpr const char* kSegmentEvent = "transcript:segment";
inline constexpr const char* kLevelEvent = "capture:level";
inline constexpr const char* kProgressEvent = "model:download-progress";
// A channel's transcription has fallen more than 20 s behind the recording, is still behind (at
// most every 5 s), or has caught up: {"channel","behind","waitingMs"}.
inline constexpr const char* kBehindEvent = "capture:behind";
// A model the capture can go on without (the speaker model) that could not be fetched or loaded.
inline constexpr const char* kModelFailedEvent = "model:failed";

// {"channel","level"}, the level as the shortest decimal that reads back as the same float.
nlohmann::ordered_json level_json(mc::Channel channel, float level);
// {"model","downloadedBytes","totalBytes","done"} for one report of the model check.
nlohmann::ordered_json progress_json(const mc::DownloadProgress& progress, const std::string& model_name);

nlohmann::ordered_json behind_json(const mc::CaptureEvent::Behind& behind);

// {"model","error"}: why a model is not used.
nlohmann::ordered_json model_failed_json(const std::string& model_name, const std::string& error);

// "capture:status" to every window, then the tray, then the application menu, then whoever waits
// for the capture (quit).
void emit_status(AppHandle& app, const CaptureStateDto& state);

// The pipeline's event callback for the capture numbered `capture`: levels go to the page,
// transcripts and channel ends to the capture's life.
void forward_event(AppHandle& app, std::uint64_t capture, mc::CaptureEvent event);

}  // namespace app
