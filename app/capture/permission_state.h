// The two capture permissions: the live microphone authorization and the stored consent to
// record the system audio ("capture-permissions.json" in the application data directory).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "capture_manager.h"

namespace app {

struct CapturePermissionStateDto {
  bool microphone_granted = false;
  bool system_audio_granted = false;
  bool operator==(const CapturePermissionStateDto&) const = default;
};

// {"microphoneGranted","systemAudioGranted"}.
nlohmann::ordered_json to_json(const CapturePermissionStateDto& state);

using Failure = std::string;

std::expected<std::filesystem::path, Failure> permission_state_path(AppHandle& app);
std::expected<void, Failure> persist_permission_state(AppHandle& app, bool microphone, bool system_audio);
std::expected<void, Failure> sync_permission_state_from_disk(AppHandle& app, CaptureManager& manager);

std::expected<CapturePermissionStateDto, Failure> get_capture_permission_state(AppHandle& app, CaptureManager& manager);
std::expected<CapturePermissionStateDto, Failure> request_capture_permissions(AppHandle& app, CaptureManager& manager);
std::expected<bool, Failure> request_microphone_permission(AppHandle& app, CaptureManager& manager);
std::string check_microphone_permission(AppHandle& app);

}  // namespace app
