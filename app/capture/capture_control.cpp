#include "capture_control.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "capture_events.h"
#include "permission_state.h"

namespace app {
namespace {

// A failed start: status error with the message, its snapshot emitted while the lock is held.
std::string fail_start(AppHandle& app, CaptureManager& manager, std::string message) {
  if (!set_error(manager, message)) return "mutex poisoned";
  auto record = manager.lock();
  if (!record) return "mutex poisoned";
  emit_status(app, to_dto(**record));
  return message;
}

bool capture_permitted(AppHandle& app, CaptureManager& manager, bool& poisoned) {
  auto record = manager.lock();
  if (!record) {
    poisoned = true;
    return false;
  }
  const bool microphone =
      (*record)->microphone_granted || app.microphone().status() == mc::MicrophoneStatus::Authorized;
  return microphone && (*record)->system_audio_granted;
}

// BREVORA_TRANSCRIBER=auto|whisper|parakeet overrides the transcriber the capture asks for.
mc::Transcriber requested_transcriber(mc::Transcriber asked) {
  const char* value = std::getenv("BREVORA_TRANSCRIBER");
  if (value == nullptr || *value == '\0') return asked;
  if (const auto parsed = mc::parse_transcriber(value)) return *parsed;
  std::fprintf(stderr, "[capture] BREVORA_TRANSCRIBER=%s is none of auto, whisper, parakeet: choosing automatically\n", value);
  return mc::Transcriber::Automatic;
}

// BREVORA_ECHO_CANCEL=0 turns the microphone's echo canceller off.
bool echo_cancellation_wanted() {
  const char* value = std::getenv("BREVORA_ECHO_CANCEL");
  return value == nullptr || std::string_view(value) != "0";
}

// BREVORA_SPEAKERS=0 leaves the segments without speaker labels.
bool speaker_labels_wanted() {
  const char* value = std::getenv("BREVORA_SPEAKERS");
  return value == nullptr || std::string_view(value) != "0";
}

// Speaker labels are an addition to the transcript: their model is fetched like the others, and
// a download or a load that fails is one line and one "model:failed" event, never a failed start.
void add_speaker_labels(AppHandle& app, const std::filesystem::path& model_dir, mc::CaptureParams& params) {
  const auto spec = mc::speaker_model_spec();
  const auto tell_page = [handle = app.shared_from_this(), name = spec.name](const mc::CaptureError& error) {
    handle->emit(kModelFailedEvent, model_failed_json(name, error.to_string()));
  };
  auto path = mc::ensure_model_downloaded(
      spec, model_dir, [handle = app.shared_from_this(), name = spec.name](mc::DownloadProgress progress) {
        handle->emit(kProgressEvent, progress_json(progress, name));
      });
  if (!path) {
    std::fprintf(stderr, "[speakers] %s; transcribing without speaker labels\n", path.error().to_string().c_str());
    return tell_page(path.error());
  }
  params.speaker_model_path = std::move(*path);
  // A file that does not load: the pipeline writes the line, the page gets the event.
  params.load_speaker_embedder = [load = std::move(params.load_speaker_embedder),
                                  tell_page](const std::filesystem::path& file) {
    auto embedder = load(file);
    if (!embedder) tell_page(embedder.error());
    return embedder;
  };
}

}  // namespace

std::expected<CaptureStateDto, std::string> start_capture(AppHandle& app, CaptureManager& manager,
                                                          std::optional<std::string> channel_id) {
  CaptureStateDto starting;
  std::uint64_t capture_id = 0;
  {
    auto record = manager.lock();
    if (!record) return std::unexpected(kPoisoned);
    // The test and the switch under one hold: only one start proceeds at a time.
    if ((*record)->capture || (*record)->status == mc::CaptureStatus::Starting) return to_dto(**record);
    (*record)->status = mc::CaptureStatus::Starting;
    (*record)->channel_id = channel_id;
    (*record)->segments.clear();
    (*record)->error.reset();
    (*record)->elapsed_ms.reset();
    (*record)->me_finished = (*record)->others_finished = false;
    capture_id = ++(*record)->capture_id;
    starting = to_dto(**record);
  }
  emit_status(app, starting);

  if (auto synced = sync_permission_state_from_disk(app, manager); !synced)
    return std::unexpected(fail_start(app, manager, synced.error()));
  bool poisoned = false;
  if (!capture_permitted(app, manager, poisoned))
    return std::unexpected(poisoned ? std::string(kPoisoned) : fail_start(app, manager, kPermissionsMissing));
  auto data_dir = app.app_data_dir();
  if (!data_dir)
    return std::unexpected(fail_start(app, manager, "Konnte App-Datenverzeichnis nicht ermitteln: " + data_dir.error()));

  const auto model_dir = *data_dir / "models";
  std::optional<mc::Result<mc::MeetingCapture>> started;
  const auto job = app.run_blocking([&] {
    mc::CaptureParams params = app.capture_params();
    // Decided before the download: only the chosen transcriber's model is fetched.
    params.transcriber = mc::choose_transcriber(requested_transcriber(params.transcriber));
    auto models = mc::ensure_capture_models(
        model_dir, params.transcriber,
        [handle = app.shared_from_this(), name = mc::transcription_model_spec(params.transcriber).name](
            mc::DownloadProgress progress) { handle->emit(kProgressEvent, progress_json(progress, name)); });
    if (!models) {
      started.emplace(std::unexpected(models.error()));
      return;
    }
    params.model_path = models->transcription;
    params.vad_model_path = models->vad;
    params.language = "de";
    params.echo_cancellation = params.echo_cancellation && echo_cancellation_wanted();
    if (speaker_labels_wanted()) add_speaker_labels(app, model_dir, params);
    started.emplace(mc::MeetingCapture::start(
        std::move(params), [handle = app.shared_from_this(), capture_id](mc::CaptureEvent event) {
          forward_event(*handle, capture_id, std::move(event));
        }));
  });
  if (!job || !started)
    return std::unexpected(fail_start(app, manager, "Interner Fehler beim Starten der Aufnahme: " +
                                                        (job ? std::string("no result") : job.error())));
  if (!*started) return std::unexpected(fail_start(app, manager, started->error().to_string()));

  CaptureStateDto recording;
  {
    // The record's segments start again, and so does the journal.
    auto journal = manager.journal().lock();
    journal.begin(channel_id, std::chrono::system_clock::now());
    auto record = manager.lock();
    if (!record) return std::unexpected("mutex poisoned");
    (*record)->capture.emplace(std::move(**started));
    (*record)->status = mc::CaptureStatus::Recording;
    (*record)->channel_id = std::move(channel_id);
    (*record)->started_at = mc::CaptureClock::now();
    (*record)->elapsed_ms.reset();
    (*record)->segments.clear();
    (*record)->error.reset();
    recording = to_dto(**record);
  }
  emit_status(app, recording);
  return recording;
}

std::expected<CaptureStateDto, std::string> stop_capture(AppHandle& app, CaptureManager& manager) {
  std::optional<mc::MeetingCapture> capture;
  {
    auto record = manager.lock();
    if (!record) return std::unexpected(kPoisoned);
    if ((*record)->capture) {
      capture.emplace(std::move(*(*record)->capture));
      (*record)->capture.reset();
    }
    if (!capture) return std::unexpected(mc::CaptureError::not_running().to_string());
    const auto& started_at = (*record)->started_at;
    (*record)->elapsed_ms =
        started_at ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - *started_at).count()))
                   : std::nullopt;
    (*record)->status = mc::CaptureStatus::Finalizing;
    (*record)->started_at.reset();
    (*record)->me_finished = (*record)->others_finished = false;
  }
  // Outside the lock: the pipeline's threads take it in forward_event.
  std::move(*capture).stop();

  CaptureStateDto state;
  {
    auto record = manager.lock();
    if (!record) return std::unexpected(kPoisoned);
    state = to_dto(**record);
  }
  emit_status(app, state);
  return state;
}

}  // namespace app
