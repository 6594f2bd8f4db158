// What the capture service needs from the application around it. The desktop shell implements
// it with Qt; tests implement it with a recorder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meeting_capture/permissions.h"
#include "meeting_capture/pipeline.h"

namespace app {

struct CaptureStateDto;
class CaptureManager;

// Always owned by a shared_ptr: callbacks that outlive a command keep their own share.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts a named event to every window; a failure to emit is ignored.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The per-application data directory, or the shell's error text.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  // Tray and application menu refresh; called on any thread, sometimes under the capture lock,
  // and never take it.
  virtual void refresh_tray(const CaptureStateDto& state) = 0;
  virtual void refresh_menu(const CaptureStateDto& state) = 0;
  // Told after every status change, once the page, tray and menu were told; on any thread, under
  // the capture locks, and never takes them.
  virtual void capture_status_changed() {}
  // Runs a blocking job on a worker thread and waits for it; the error text when the job did not
  // run to its end.
  virtual std::expected<void, std::string> run_blocking(std::function<void()> job) = 0;
  // The shared capture record, when registered.
  virtual std::shared_ptr<CaptureManager> capture_manager() = 0;
  virtual meeting_capture::MicrophoneAuthorization& microphone() = 0;
  // The pipeline's parameters apart from the model paths and the language: the audio server's
  // sources unless a test says otherwise.
  virtual meeting_capture::CaptureParams capture_params() { return {}; }
  // Opens (or shows) the Scratchpad window.
  virtual std::expected<void, std::string> open_scratchpad() = 0;
};

}  // namespace app
