#include "capture_setup.h"

#include <cstdio>
#include <cstdlib>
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

mc::Result<mc::CaptureParams> prepare_capture_params(AppHandle& app, const std::filesystem::path& model_dir) {
  mc::CaptureParams params = app.capture_params();
  // Decided before the download: only the chosen transcriber's model is fetched.
  params.transcriber = mc::choose_transcriber(requested_transcriber(params.transcriber));
  auto models = mc::ensure_capture_models(
      model_dir, params.transcriber,
      [handle = app.shared_from_this(), name = mc::transcription_model_spec(params.transcriber).name](
          mc::DownloadProgress progress) { handle->emit(kProgressEvent, progress_json(progress, name)); });
  if (!models) return std::unexpected(models.error());
  params.model_path = models->transcription;
  params.vad_model_path = models->vad;
  params.language = "de";
  params.echo_cancellation = params.echo_cancellation && echo_cancellation_wanted();
  if (speaker_labels_wanted()) add_speaker_labels(app, model_dir, params);
  return params;
}

}  // namespace app
