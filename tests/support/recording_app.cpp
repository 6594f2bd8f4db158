#include "recording_app.h"

#include <fstream>
#include <thread>

#include "test_models.h"

namespace mc = meeting_capture;

namespace fixtures {

mc::MicrophoneStatus ScriptedMicrophone::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ScriptedMicrophone::request() {
  ++requests_;
  std::lock_guard lock(mutex_);
  if (status_ == mc::MicrophoneStatus::NotDetermined)
    status_ = answer_yes_ ? mc::MicrophoneStatus::Authorized : mc::MicrophoneStatus::Denied;
  return status_ == mc::MicrophoneStatus::Authorized;
}

void ScriptedMicrophone::set(mc::MicrophoneStatus status, bool answer_yes) {
  std::lock_guard lock(mutex_);
  status_ = status;
  answer_yes_ = answer_yes;
}

RecordingApp::RecordingApp(std::filesystem::path dir) : data_dir(std::move(dir)) {
  std::filesystem::remove_all(data_dir);
}

void RecordingApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
  changed_.notify_all();
}

std::expected<std::filesystem::path, std::string> RecordingApp::app_data_dir() {
  if (data_dir_error) return std::unexpected(*data_dir_error);
  return data_dir;
}

void RecordingApp::refresh_tray(const app::CaptureStateDto&) {
  std::lock_guard lock(mutex_);
  ++tray_;
}

void RecordingApp::refresh_menu(const app::CaptureStateDto&) {
  std::lock_guard lock(mutex_);
  ++menu_;
}

std::expected<void, std::string> RecordingApp::run_blocking(std::function<void()> job) {
  std::string failure;
  std::thread worker([&] {
    try {
      job();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  worker.join();
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

mc::CaptureParams RecordingApp::capture_params() {
  ++pipeline_starts;
  if (real_pipeline) return {};
  mc::CaptureParams params;
  params.sources = sources;
  // Each segment becomes "Satz N" at once; the real Whisper provider is covered elsewhere.
  params.create_provider = [](const mc::WhisperModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    class Numbered final : public mc::TranscriptionProvider {
     public:
      mc::Result<std::string> transcribe(std::span<const float>, std::optional<std::string_view>) override {
        return "Satz " + std::to_string(++count_);
      }

     private:
      int count_ = 0;
    };
    return std::make_unique<Numbered>();
  };
  return params;
}

std::expected<void, std::string> RecordingApp::open_scratchpad() {
  ++scratchpad_opened;
  return {};
}

void RecordingApp::install_models() {
  const auto models = data_dir / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(tiny_whisper_model(), models / "ggml-large-v3-turbo-q5_0.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(silero_model(), models / "ggml-silero-v6.2.0.bin",
                             std::filesystem::copy_options::overwrite_existing);
}

void RecordingApp::store_permissions(const std::string& content) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "capture-permissions.json", std::ios::binary) << content;
}

std::vector<RecordedEvent> RecordingApp::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> RecordingApp::events(std::string_view name) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingApp::wait_for(std::string_view name, std::size_t count, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [&](const RecordedEvent& e) { return e.name == name; })) >= count;
  });
}

int RecordingApp::tray_refreshes() {
  std::lock_guard lock(mutex_);
  return tray_;
}

int RecordingApp::menu_refreshes() {
  std::lock_guard lock(mutex_);
  return menu_;
}

}  // namespace fixtures
