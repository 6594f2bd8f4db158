// A capture's life, in one place: Starting → Recording → Finalizing → Idle (or Error when the
// start fails). Every change happens under the manager's hold, and the page, the tray and the menu
// learn it before the hold is released, so they see the changes in the order they happened.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "app_handle.h"
#include "audio_finishing.h"
#include "capture_manager.h"

namespace app {

inline constexpr const char* kPermissionsMissing = "Bitte zuerst Mikrofon- und Systemaudio-Zugriff im Scratchpad erlauben.";
inline constexpr const char* kPreviousStillFinishing =
    "Die vorige Aufnahme wird noch fertig transkribiert. Bitte gleich noch einmal starten.";

// Runs on a task of the asynchronous runtime; answers once recording or failed. A previous capture
// that is still finalizing is waited for (at most kFinishingLimit) before the new one starts.
std::expected<CaptureStateDto, std::string> start_capture(AppHandle& app, CaptureManager& manager,
                                                          std::optional<std::string> channel_id);

// Blocks until the pipeline's ingest thread has ended; the transcribers drain on their own.
std::expected<CaptureStateDto, std::string> stop_capture(AppHandle& app, CaptureManager& manager);

// The pipeline's deliveries for the capture numbered `capture`. A transcript is journaled, sent and
// recorded while that capture is the record's and not yet idle; the second channel's end makes it
// idle: the journal ends, then the final status goes out.
void deliver_transcript(AppHandle& app, CaptureManager& manager, std::uint64_t capture, mc::TranscriptSegment segment);
// `complete`: all of the channel's audio was transcribed.
void finish_channel(AppHandle& app, CaptureManager& manager, std::uint64_t capture, mc::Channel channel,
                    bool complete = true);

}  // namespace app
