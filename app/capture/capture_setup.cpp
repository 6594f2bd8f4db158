#include "capture_setup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "capture_events.h"

namespace app {
namespace {

namespace mc = meeting_capture;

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

// A fetch that reports to the page: its progress, and why it failed.
mc::CaptureParams::ModelFetch fetch_for_page(AppHandle& app, const std::filesystem::path& model_dir, mc::ModelSpec spec,
                                             bool with_progress) {
  return [handle = app.shared_from_this(), model_dir, spec = std::move(spec), with_progress]() {
    auto path = mc::ensure_model_downloaded(spec, model_dir, [&](mc::DownloadProgress progress) {
      if (with_progress) handle->emit(kProgressEvent, progress_json(progress, spec.name));
    });
    if (!path) handle->emit(kModelFailedEvent, model_failed_json(spec.name, path.error().to_string()));
    return path;
  };
}

// A speaker model that could not be fetched is not asked for again this soon: a firewall that
// swallows the traffic would otherwise cost every start a stalled download.
constexpr auto kSpeakerRetryAfter = std::chrono::minutes(5);
std::mutex speaker_failure_mutex;
std::optional<std::chrono::steady_clock::time_point> last_speaker_failure;

// Speaker labels are an addition to the transcript: a model on the disk labels from the first
// segment, one still to be fetched from when it is there; a fetch or a load that fails is one line
// and one "model:failed" event, never a failed capture.
void add_speaker_labels(AppHandle& app, const std::filesystem::path& model_dir, mc::CaptureParams& params) {
  const auto spec = mc::speaker_model_spec();
  const auto tell_page = [handle = app.shared_from_this(), name = spec.name](const mc::CaptureError& error) {
    handle->emit(kModelFailedEvent, model_failed_json(name, error.to_string()));
  };
  if (std::error_code ec; std::filesystem::exists(model_dir / spec.file_name, ec)) {
    params.speaker_model_path = model_dir / spec.file_name;
  } else {
    {
      std::lock_guard lock(speaker_failure_mutex);
      if (last_speaker_failure && std::chrono::steady_clock::now() - *last_speaker_failure < kSpeakerRetryAfter) {
        std::fprintf(stderr, "[speakers] the speaker model could not be fetched a moment ago; transcribing without "
                             "speaker labels\n");
        return;
      }
    }
    params.fetch_speaker_model = [fetch = fetch_for_page(app, model_dir, spec, true)]() {
      auto path = fetch();
      if (!path) {
        std::lock_guard lock(speaker_failure_mutex);
        last_speaker_failure = std::chrono::steady_clock::now();
      }
      return path;
    };
  }
  // A file that does not load: the pipeline writes the line, the page gets the event.
  params.load_speaker_embedder = [load = std::move(params.load_speaker_embedder),
                                  tell_page](const std::filesystem::path& file) {
    auto embedder = load(file);
    if (!embedder) tell_page(embedder.error());
    return embedder;
  };
}

}  // namespace

mc::CaptureParams prepare_capture_params(AppHandle& app, const std::filesystem::path& model_dir,
                                         const std::filesystem::path& spool_folder) {
  mc::CaptureParams params = app.capture_params();
  // Decided before anything is fetched: only the chosen transcriber's model is.
  params.transcriber = mc::choose_transcriber(requested_transcriber(params.transcriber));
  params.fetch_vad_model = fetch_for_page(app, model_dir, mc::vad_model_spec(), false);
  params.fetch_model = fetch_for_page(app, model_dir, mc::transcription_model_spec(params.transcriber), true);
  params.spool_folder = spool_folder;
  params.language = "de";
  params.echo_cancellation = params.echo_cancellation && echo_cancellation_wanted();
  if (speaker_labels_wanted()) add_speaker_labels(app, model_dir, params);
  return params;
}

}  // namespace app
