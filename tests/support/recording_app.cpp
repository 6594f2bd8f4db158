/*
 * Plays the application's part for a capture manager under test and keeps what the manager
 * reports. Events and refresh counts collect under one mutex, and each new event wakes the threads
 * blocked in the wait. Flags and optional members set by the test decide which capture parameters
 * are handed out and which calls fail. They are read without the mutex, so set them before the
 * code that uses them runs.
 */
#include "recording_app.h"

#include <fstream>
#include <thread>

#include "scripted_capture.h"

namespace mc = meeting_capture;

namespace fixtures {

mc::MicrophoneStatus ScriptedMicrophone::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ScriptedMicrophone::request() {
  // Counts every call, including those where the status is already decided and no answer is
  // applied.
  ++requests_;
  std::lock_guard lock(mutex_);
  // Only an undecided status takes the scripted answer; a denied one stays denied however often it
  // is asked.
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
  // Each test starts without leftovers. The directory is not created again here, so whatever
  // writes into it must do that first.
  std::filesystem::remove_all(data_dir);
}

void RecordingApp::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  // The name is copied because the view may not outlive the call.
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
  // The job gets its own thread, yet the caller waits for it, so a job must not depend on the
  // calling thread making progress.
  std::thread worker([&] {
    try {
      job();
      if (after_blocking_job) after_blocking_job();
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the whole test program, so its text is
      // carried out instead. The join makes it readable without a lock. A job that throws also
      // skips the hook after it.
      failure = e.what();
    }
  });
  worker.join();
  if (!failure.empty()) return std::unexpected(failure);
  return {};
}

mc::CaptureParams RecordingApp::capture_params() {
  ++pipeline_starts;
  // Checked first, so this flag wins when both are set, and the hand-played sources are then left
  // out.
  if (real_pipeline) return {};
  if (real_transcription) {
    mc::CaptureParams params;
    params.sources = sources;
    return params;
  }
  auto params = scripted_capture_params(sources, transcriber_gate);
  params.model_retry = std::chrono::milliseconds(200);  // a model that cannot be had is asked for again soon
  if (load_speaker_embedder) params.load_speaker_embedder = load_speaker_embedder;
  return params;
}

std::expected<void, std::string> RecordingApp::open_scratchpad() {
  ++scratchpad_opened;
  return {};
}

void RecordingApp::install_models() { install_test_models(data_dir); }

void RecordingApp::store_permissions(const std::string& content) {
  std::filesystem::create_directories(data_dir);
  std::ofstream(data_dir / "capture-permissions.json", std::ios::binary) << content;
}

std::vector<RecordedEvent> RecordingApp::events() {
  // Returns a copy, so the caller can walk through it while other threads go on emitting.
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
  // Counts everything since construction, so events emitted before the call are not missed: to
  // wait for a second event of a name, pass 2, not 1. Returns false if the time runs out first.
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
