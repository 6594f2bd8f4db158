/*
 * Pins the model files a capture needs, each by name, URL, file name and SHA-256 digest, and
 * downloads the two it cannot run without. Each spec function builds its spec from constants and
 * then passes it through apply_overrides, so the environment is read anew on every call.
 * ensure_capture_models ends at the first error; the speaker model takes no part in it.
 */
#include <cstdlib>

#include "meeting_capture/model.h"

namespace meeting_capture {
namespace {

// Environment overrides, for development and tests. An empty digest variable disables the check.
void apply_overrides(ModelSpec& spec, const char* url_variable, const char* sha256_variable) {
  // An empty URL variable counts as unset. A new URL alone keeps the built-in digest, so a
  // different file needs the digest variable too.
  if (const char* url = std::getenv(url_variable); url != nullptr && *url != '\0') spec.url = url;
  if (const char* sha256 = std::getenv(sha256_variable); sha256 != nullptr) {
    // Unset keeps the built-in digest, set but empty removes it, and other text replaces it
    // unchecked.
    if (*sha256 == '\0') {
      spec.sha256.reset();
    } else {
      spec.sha256 = sha256;
    }
  }
}

}  // namespace

ModelSpec whisper_model_spec() {
  ModelSpec spec{
      "large-v3-turbo-q5_0",
      "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
      "ggml-large-v3-turbo-q5_0.bin",
      "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2",
  };
  apply_overrides(spec, "BREVORA_WHISPER_MODEL_URL", "BREVORA_WHISPER_MODEL_SHA256");
  return spec;
}

ModelSpec parakeet_model_spec() {
  // The URL names a fixed revision, so moving to a newer file means changing URL and digest
  // together.
  ModelSpec spec{
      "parakeet-tdt-0.6b-v3-q8_0",
      "https://huggingface.co/ggml-org/parakeet-GGUF/resolve/35156454d1a39de06863303dd209fd2bed6ee079/"
      "ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
      "ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
      "4d64e9e96c2792186d072fde0034df0ad670cf680a2f53069052ead827fd600e",
  };
  apply_overrides(spec, "BREVORA_PARAKEET_MODEL_URL", "BREVORA_PARAKEET_MODEL_SHA256");
  return spec;
}

ModelSpec transcription_model_spec(Transcriber transcriber) {
  return transcriber == Transcriber::Parakeet ? parakeet_model_spec() : whisper_model_spec();
}

ModelSpec vad_model_spec() {
  ModelSpec spec{
      "silero-v6.2.0",
      "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v6.2.0.bin",
      "ggml-silero-v6.2.0.bin",
      "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987",
  };
  apply_overrides(spec, "BREVORA_VAD_MODEL_URL", "BREVORA_VAD_MODEL_SHA256");
  return spec;
}

ModelSpec speaker_model_spec() {
  ModelSpec spec{
      "wespeaker-voxceleb-resnet34-LM",
      "https://huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM/resolve/"
      "f0c48c298fd835726c27956a5d617bad7115627e/voxceleb_resnet34_LM.onnx",
      "voxceleb_resnet34_LM.onnx",
      "7bb2f06e9df17cdf1ef14ee8a15ab08ed28e8d0ef5054ee135741560df2ec068",
  };
  apply_overrides(spec, "BREVORA_SPEAKER_MODEL_URL", "BREVORA_SPEAKER_MODEL_SHA256");
  return spec;
}

Result<CaptureModelPaths> ensure_capture_models(const std::filesystem::path& directory, Transcriber transcriber,
                                                const ProgressCallback& on_model_progress,
                                                const DownloadOptions& options) {
  // The detector's progress is dropped: on_model_progress hears of the transcription model only.
  auto vad = ensure_model_downloaded(vad_model_spec(), directory, [](DownloadProgress) {}, options);
  if (!vad) return std::unexpected(vad.error());
  auto model = ensure_model_downloaded(transcription_model_spec(transcriber), directory, on_model_progress, options);
  if (!model) return std::unexpected(model.error());
  // The transcription model goes first here, though it was fetched second.
  return CaptureModelPaths{std::move(*model), std::move(*vad)};
}

}  // namespace meeting_capture
