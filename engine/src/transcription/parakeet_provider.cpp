/*
 * Runs Parakeet speech recognition through the parakeet C API and turns its tokens into timed
 * words. ParakeetModel::load refuses unusable paths and files, then creates a context that the
 * model and its providers share. Each provider adds a state of its own, which a transcribe call
 * fills and then reads token by token. The tokens leave as UTF-8 pieces with millisecond times,
 * and words_of joins them into words. Failures at each stage come back as CaptureError values in
 * the Result.
 */
#include "meeting_capture/parakeet_provider.h"

#include <parakeet.h>

#include <string>
#include <vector>

#include "compute_backends.h"
#include "model_file_check.h"
#include "unicode_text.h"

namespace meeting_capture {

namespace detail {

// Frees the context when the last shared_ptr to it goes. Keep it behind that pointer: a copied
// handle would free the same context twice.
struct ParakeetContextHandle {
  parakeet_context* context;
  ~ParakeetContextHandle() { parakeet_free(context); }
};

struct ParakeetStateHandle {
  parakeet_state* state;
  ~ParakeetStateHandle() { parakeet_free_state(state); }
};

}  // namespace detail

namespace {

constexpr const char kNewContextFailed[] = "Failed to create a new parakeet context.";

// Names the stages that parakeet_full_with_state reports by code; other codes are passed on as a
// number.
std::string failure_reason(int code) {
  switch (code) {
    case -2: return "Failed to calculate the spectrogram.";
    case -6: return "Failed to run the encoder.";
    case -7: return "Failed to run the decoder.";
    default: return "Error code: " + std::to_string(code);
  }
}

}  // namespace

ParakeetModel::ParakeetModel(std::shared_ptr<detail::ParakeetContextHandle> context) : context_(std::move(context)) {}

Result<ParakeetModel> ParakeetModel::load(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // The loader takes a C string, which would end at the null byte and so name a different path
  // from the one given.
  if (native.find('\0') != std::string::npos)
    return std::unexpected(CaptureError::whisper("failed to load Parakeet model: the path holds a null byte"));
  if (!detail::ensure_compute_backends())
    return std::unexpected(CaptureError::whisper(std::string("failed to load Parakeet model: ") + detail::kNoCpuBackend));
  parakeet_context_params params = parakeet_context_default_params();
  params.use_gpu = true;
  params.gpu_device = 0;
  // A broken file is refused before the loader, which trusts every count in it.
  parakeet_context* context = detail::is_complete_parakeet_model_file(native)
                                  ? parakeet_init_from_file_with_params_no_state(native.c_str(), params)
                                  : nullptr;
  if (context == nullptr)
    return std::unexpected(CaptureError::whisper(std::string("failed to load Parakeet model: ") + kNewContextFailed));
  return ParakeetModel(std::make_shared<detail::ParakeetContextHandle>(context));
}

Result<ParakeetProvider> ParakeetModel::create_provider(std::int32_t n_threads) const {
  // The state comes from the shared context without changing who owns it, so one loaded model can
  // serve several providers. The provider takes a share of the context, which keeps it alive even
  // after the ParakeetModel is gone.
  parakeet_state* state = parakeet_init_state(context_->context);
  if (state == nullptr)
    return std::unexpected(CaptureError::whisper(std::string("failed to create Parakeet state: ") + kNewContextFailed));
  return ParakeetProvider(context_, std::make_unique<detail::ParakeetStateHandle>(state), n_threads);
}

Result<std::unique_ptr<TranscriptionProvider>> ParakeetModel::make_provider(std::int32_t n_threads) const {
  auto provider = create_provider(n_threads);
  if (!provider) return std::unexpected(provider.error());
  return std::make_unique<ParakeetProvider>(std::move(*provider));
}

ParakeetProvider::ParakeetProvider(std::shared_ptr<detail::ParakeetContextHandle> context,
                                   std::unique_ptr<detail::ParakeetStateHandle> state, std::int32_t n_threads)
    : context_(std::move(context)), state_(std::move(state)), n_threads_(n_threads) {}

// Defaulted here, like the destructor, because the handle types are complete only in this file and
// unique_ptr needs the full type to delete its state.
ParakeetProvider::ParakeetProvider(ParakeetProvider&&) noexcept = default;

ParakeetProvider& ParakeetProvider::operator=(ParakeetProvider&& other) noexcept {
  // Release our state before the context share it was made from.
  state_ = std::move(other.state_);
  context_ = std::move(other.context_);
  n_threads_ = other.n_threads_;
  return *this;
}

ParakeetProvider::~ParakeetProvider() = default;

// The unnamed language argument has no effect here.
Result<Transcription> ParakeetProvider::transcribe(std::span<const float> samples, std::optional<std::string_view>) {
  if (samples.empty())
    return std::unexpected(CaptureError::whisper("inference failed: Input sample buffer was empty."));
  parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = n_threads_;
  params.no_context = true;  // every call is a stretch of its own, not the continuation of the last
  const int code = parakeet_full_with_state(context_->context, state_->state, params, samples.data(),
                                            static_cast<int>(samples.size()));
  if (code != 0) return std::unexpected(CaptureError::whisper("inference failed: " + failure_reason(code)));

  Transcription tokens;
  // 16 samples make one millisecond, so 32000 samples give 2000 ms, the upper limit for the token
  // times below.
  const std::uint64_t audio_ms = samples.size() / 16;
  std::vector<char> text(256);
  for (int s = 0; s < parakeet_full_n_segments_from_state(state_->state); ++s) {
    for (int t = 0; t < parakeet_full_n_tokens_from_state(state_->state, s); ++t) {
      const char* piece = parakeet_full_get_token_text_from_state(context_->context, state_->state, s, t);
      if (piece == nullptr) continue;
      // Called first without a buffer to learn the length, then again to fill one with room for
      // the terminating null. Tokens that yield no text are skipped.
      const int length = parakeet_token_to_text(piece, false, nullptr, 0);
      if (length <= 0) continue;
      text.resize(static_cast<std::size_t>(length) + 1);
      parakeet_token_to_text(piece, false, text.data(), length + 1);
      // The end is raised to the start if it lies before it, then both are converted and capped.
      // In 2000 ms of audio, t0 = 198 and t1 = 205 become 1980 and 2000 ms.
      const parakeet_token_data data = parakeet_full_get_token_data_from_state(state_->state, s, t);
      // A token's duration may reach past the last encoder frame, and so past the audio.
      tokens.push_back({detail::to_utf8(detail::decode_utf8_lenient(std::string_view(text.data(), static_cast<std::size_t>(length)))),
                        centiseconds_to_ms(data.t0, audio_ms), centiseconds_to_ms(std::max(data.t0, data.t1), audio_ms)});
    }
  }
  return words_of(tokens);
}

}  // namespace meeting_capture
