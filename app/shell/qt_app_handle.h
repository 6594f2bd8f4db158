// The capture service's view of the Qt shell. Pipeline threads may hold it past the shell's
// end: once detached, it drops events and refreshes.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "capture/app_handle.h"

namespace shell {

class Shell;

class QtAppHandle final : public app::AppHandle {
 public:
  QtAppHandle(Shell& shell, std::shared_ptr<app::CaptureManager> manager,
              std::shared_ptr<meeting_capture::MicrophoneAuthorization> microphone,
              std::function<meeting_capture::CaptureParams()> capture_params, std::filesystem::path data_dir);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir_; }
  void refresh_tray(const app::CaptureStateDto& state) override;
  void refresh_menu(const app::CaptureStateDto& state) override;
  void capture_status_changed() override;
  std::expected<void, std::string> run_blocking(std::function<void()> job) override;
  std::shared_ptr<app::CaptureManager> capture_manager() override { return manager_; }
  meeting_capture::MicrophoneAuthorization& microphone() override { return *microphone_; }
  meeting_capture::CaptureParams capture_params() override;
  std::expected<void, std::string> open_scratchpad() override;

  // Called by the shell as it goes away.
  void detach();

  // Runs `action` with the shell on the UI thread, unless the shell is gone.
  void post(std::function<void(Shell&)> action);

 private:

  std::mutex mutex_;
  Shell* shell_;
  const std::shared_ptr<app::CaptureManager> manager_;
  const std::shared_ptr<meeting_capture::MicrophoneAuthorization> microphone_;
  const std::function<meeting_capture::CaptureParams()> capture_params_;
  const std::filesystem::path data_dir_;
};

}  // namespace shell
