// Starting and stopping the note-taker.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app_handle.h"
#include "capture_manager.h"

namespace app {

inline constexpr const char* kPermissionsMissing = "Bitte zuerst Mikrofon- und Systemaudio-Zugriff im Scratchpad erlauben.";

// Runs on a task of the asynchronous runtime; answers once recording or failed.
std::expected<CaptureStateDto, std::string> start_capture(AppHandle& app, CaptureManager& manager,
                                                          std::optional<std::string> channel_id);

// Blocks until the pipeline's ingest thread has ended; the transcribers drain on their own.
std::expected<CaptureStateDto, std::string> stop_capture(AppHandle& app, CaptureManager& manager);

}  // namespace app
