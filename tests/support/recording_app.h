// An application handle for tests: records every event and refresh, runs blocking jobs on a
// thread of their own, and feeds captures from hand-played sources with a scripted provider.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/app_handle.h"
#include "capture/capture_manager.h"
#include "manual_sources.h"

namespace fixtures {

class ScriptedMicrophone final : public meeting_capture::MicrophoneAuthorization {
 public:
  meeting_capture::MicrophoneStatus status() override;
  bool request() override;
  void set(meeting_capture::MicrophoneStatus status, bool answer_yes = true);
  int requests() const { return requests_; }

 private:
  std::mutex mutex_;
  meeting_capture::MicrophoneStatus status_ = meeting_capture::MicrophoneStatus::Authorized;
  bool answer_yes_ = true;
  std::atomic<int> requests_{0};
};

struct RecordedEvent {
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingApp final : public app::AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path data_dir);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  void refresh_tray(const app::CaptureStateDto& state) override;
  void refresh_menu(const app::CaptureStateDto& state) override;
  std::expected<void, std::string> run_blocking(std::function<void()> job) override;
  std::shared_ptr<app::CaptureManager> capture_manager() override { return manager; }
  meeting_capture::MicrophoneAuthorization& microphone() override { return mic; }
  meeting_capture::CaptureParams capture_params() override;
  std::expected<void, std::string> open_scratchpad() override;

  // Copies the test models into the data directory, so a start finds them present.
  void install_models();
  // Writes capture-permissions.json.
  void store_permissions(const std::string& content);

  std::vector<RecordedEvent> events();
  std::vector<RecordedEvent> events(std::string_view name);
  // Waits until `count` events of that name have been emitted.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::seconds timeout = std::chrono::seconds(600));
  int tray_refreshes();
  int menu_refreshes();

  std::shared_ptr<app::CaptureManager> manager = std::make_shared<app::CaptureManager>();
  ScriptedMicrophone mic;
  std::shared_ptr<ManualSources> sources = std::make_shared<ManualSources>();
  std::atomic<int> pipeline_starts{0};
  bool real_pipeline = false;  // the audio server's sources and Whisper providers
  // The application's own transcription (its models, voice detector and settings) on the hand-played sources.
  bool real_transcription = false;
  std::optional<std::shared_future<void>> transcriber_gate;  // scripted transcriptions wait for it
  std::function<void()> after_blocking_job;  // runs after each blocking job, on its worker
  // Set: the speaker model's loader (the real one otherwise).
  std::function<meeting_capture::Result<std::unique_ptr<meeting_capture::SpeakerEmbedder>>(const std::filesystem::path&)>
      load_speaker_embedder;
  std::optional<std::string> data_dir_error;
  int scratchpad_opened = 0;
  const std::filesystem::path data_dir;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  int tray_ = 0;
  int menu_ = 0;
};

}  // namespace fixtures
