/*
 * Decides which speech recognizer to use and loads the matching model. A request may name one or
 * leave the choice open: choose_transcriber settles it by hardware, while load_transcription_model
 * settles it by what the file turns out to hold. Both model types come back behind the same
 * TranscriptionModel interface.
 */
#include "meeting_capture/transcriber.h"

#include "meeting_capture/model.h"
#include "meeting_capture/parakeet_provider.h"
#include "meeting_capture/whisper_provider.h"
#include "compute_backends.h"
#include "model_file_check.h"

namespace meeting_capture {

std::string_view transcriber_name(Transcriber transcriber) {
  switch (transcriber) {
    case Transcriber::Whisper: return "whisper";
    case Transcriber::Parakeet: return "parakeet";
    case Transcriber::Automatic: break;
  }
  return "auto";
}

// Matches exactly, case included, against the names transcriber_name gives, so the two stay in
// step. A new enumerator must also join this list.
std::optional<Transcriber> parse_transcriber(std::string_view name) {
  for (auto t : {Transcriber::Automatic, Transcriber::Whisper, Transcriber::Parakeet})
    if (transcriber_name(t) == name) return t;
  return std::nullopt;
}

Transcriber choose_transcriber(Transcriber requested) {
  if (requested != Transcriber::Automatic) return requested;
  // The backends come before the question about a GPU device. The result is ignored here because
  // loading a model asks again and reports the failure.
  detail::ensure_compute_backends();
  return detail::has_gpu_device() ? Transcriber::Whisper : Transcriber::Parakeet;
}

std::optional<Transcriber> model_file_kind(const std::filesystem::path& path) {
  if (detail::is_complete_whisper_model_file(path.native())) return Transcriber::Whisper;
  if (detail::is_complete_parakeet_model_file(path.native())) return Transcriber::Parakeet;
  return std::nullopt;
}

Result<std::shared_ptr<const TranscriptionModel>> load_transcription_model(const std::filesystem::path& path,
                                                                           Transcriber transcriber) {
  // A recognized file decides the loader, and an explicit request that disagrees is an error. With
  // an unrecognized file, Parakeet is tried only if asked for by name; Automatic falls to Whisper.
  const auto kind = model_file_kind(path);
  if (kind && transcriber != Transcriber::Automatic && *kind != transcriber) {
    return std::unexpected(CaptureError::whisper("failed to load model: " + quote_path(path) + " is a " +
                                                 std::string(transcriber_name(*kind)) + " model, not a " +
                                                 std::string(transcriber_name(transcriber)) + " model"));
  }
  // A file of neither kind goes to the loader that was asked for, which gives its own error.
  const Transcriber load_as = kind.value_or(transcriber == Transcriber::Parakeet ? transcriber : Transcriber::Whisper);
  if (load_as == Transcriber::Parakeet) {
    auto model = ParakeetModel::load(path);
    if (!model) return std::unexpected(model.error());
    return std::make_shared<const ParakeetModel>(std::move(*model));
  }
  auto model = WhisperModel::load(path);
  if (!model) return std::unexpected(model.error());
  return std::make_shared<const WhisperModel>(std::move(*model));
}

}  // namespace meeting_capture
