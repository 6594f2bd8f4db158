/*
 * Scores voice activity with a Silero model run by whisper.cpp. load() checks the file, creates
 * the context and resets its state; score() gathers frames in window_ and runs the model on every
 * second one. The model's state carries over between runs, so an object should be fed one stream,
 * in order.
 */
#include <string>

#include <whisper.h>

#include "meeting_capture/vad.h"
#include "compute_backends.h"
#include "transcription/model_file_check.h"
#include "transcription/whisper_log.h"

namespace meeting_capture {

struct SileroDetector::Context {
  whisper_vad_context* vad = nullptr;
  ~Context() {
    if (vad != nullptr) whisper_vad_free(vad);
  }
};

namespace {
constexpr std::size_t kSileroWindow = 2 * kVadFrameSamples;
}

Result<std::unique_ptr<SileroDetector>> SileroDetector::load(const std::filesystem::path& model_path) {
  detail::install_whisper_log_filter();
  const std::string path = model_path.string();
  const auto fail = [&](const std::string& why) {
    return std::unexpected(CaptureError::whisper("failed to load voice activity model \"" + path + "\": " + why));
  };
  if (!detail::ensure_compute_backends()) return fail(detail::kNoCpuBackend);
  // c_str() would end at the NUL byte and name a different file.
  if (path.find('\0') != std::string::npos) return fail("the path contains a NUL byte");
  // A file that is there but damaged is refused here; whisper.cpp reports one it cannot open.
  std::error_code ec;
  if (std::filesystem::exists(model_path, ec) && !detail::is_complete_silero_model_file(path))
    return fail("not a complete Silero model file");

  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;
  params.use_gpu = false;
  auto context = std::make_unique<Context>();
  context->vad = whisper_vad_init_from_file_with_params(path.c_str(), params);
  if (context->vad == nullptr) return fail("whisper.cpp could not read the model file");
  // whisper.cpp allocates the LSTM state without clearing it; start from the defined initial state.
  whisper_vad_reset_state(context->vad);
  return std::unique_ptr<SileroDetector>(new SileroDetector(std::move(context)));
}

SileroDetector::SileroDetector(std::unique_ptr<Context> context) : context_(std::move(context)) {
  window_.reserve(kSileroWindow);
}

SileroDetector::~SileroDetector() = default;

// The model needs two frames, so the first of each pair gets the previous score: for frames A, B,
// C, the run at B covers A and B, and C still returns B's score.
float SileroDetector::score(std::span<const float, kVadFrameSamples> frame) {
  window_.insert(window_.end(), frame.begin(), frame.end());
  if (window_.size() < kSileroWindow) return last_score_;

  if (whisper_vad_detect_speech_no_reset(context_->vad, window_.data(), static_cast<int>(window_.size())) &&
      whisper_vad_n_probs(context_->vad) > 0) {
    last_score_ = whisper_vad_probs(context_->vad)[0];
  }
  // Cleared after a failed run too, so the next pair starts afresh while the old score stands.
  window_.clear();
  return last_score_;
}

}  // namespace meeting_capture
