/*
 * Runs Whisper speech recognition through whisper.cpp and turns its segments into timed words.
 * WhisperModel::load checks the path and file and creates the context; create_provider adds a
 * separate state for each provider, and the context is shared among them. transcribe runs the
 * model on that state, collects the text tokens of each segment, and passes them through
 * whisper_pieces, which drops segments judged to be without speech, and words_of, which joins
 * pieces into words. Providers hold their share of the context, so they may outlive the model
 * object.
 */
#include "meeting_capture/whisper_provider.h"

#include <whisper.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "compute_backends.h"
#include "cpu_cores.h"
#include "model_file_check.h"
#include "whisper_log.h"

namespace meeting_capture {

namespace detail {

struct WhisperContextHandle {
  whisper_context* context;
  ~WhisperContextHandle() { whisper_free(context); }
};

// A state belongs to exactly one provider, through a unique_ptr, and is freed with it.
struct WhisperStateHandle {
  whisper_state* state;
  ~WhisperStateHandle() { whisper_free_state(state); }
};

}  // namespace detail

namespace {

constexpr const char kNewContextFailed[] = "Failed to create a new whisper context.";

// Token alignment by DTW is switched off, which leaves the other dtw fields without effect. The
// times used here come from token_timestamps, set in transcribe.
whisper_context_params context_params(const WhisperLoadParams& load) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = load.flash_attention;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128ull * 1024 * 1024;
  return params;
}

}  // namespace

// Half the physical cores, but at least two: 8 cores give 4 threads, while 2 cores still give 2.
std::int32_t default_inference_threads() { return std::max(2, detail::physical_cores() / 2); }

WhisperModel::WhisperModel(std::shared_ptr<detail::WhisperContextHandle> context) : context_(std::move(context)) {}

Result<WhisperModel> WhisperModel::load(const std::filesystem::path& path, WhisperLoadParams params) {
  const std::string& native = path.native();
  if (!is_valid_utf8(native)) return std::unexpected(CaptureError::whisper("model path is not valid UTF-8"));
  // c_str() below would end at this byte, and the loader would see a shortened path.
  if (const auto nul = native.find('\0'); nul != std::string::npos) {
    return std::unexpected(CaptureError::whisper(
        "failed to load model: A null byte was detected in a user-provided string. Index: " + std::to_string(nul)));
  }

  // Installed before the backends are set up, so that what ggml logs while looking for devices
  // already passes through the filter. Repeated loads are harmless, since it installs itself once
  // per process.
  detail::install_whisper_log_filter();
  if (!detail::ensure_compute_backends())
    return std::unexpected(CaptureError::whisper(std::string("failed to load model: ") + detail::kNoCpuBackend));
  // A broken file is refused like any other file whisper.cpp cannot make a context from.
  whisper_context* context = detail::is_complete_whisper_model_file(native)
                                 ? whisper_init_from_file_with_params_no_state(native.c_str(), context_params(params))
                                 : nullptr;
  if (context == nullptr)
    return std::unexpected(CaptureError::whisper(std::string("failed to load model: ") + kNewContextFailed));
  return WhisperModel(std::make_shared<detail::WhisperContextHandle>(context));
}

Result<WhisperProvider> WhisperModel::create_provider(std::int32_t n_threads) const {
  // The state holds the working data and results of a run, while the weights stay in the context.
  // Another provider therefore costs a state, not a second copy of the model.
  whisper_state* state = whisper_init_state(context_->context);
  if (state == nullptr)
    return std::unexpected(CaptureError::whisper(std::string("failed to create state: ") + kNewContextFailed));
  return WhisperProvider(context_, std::make_unique<detail::WhisperStateHandle>(state), n_threads);
}

Result<std::unique_ptr<TranscriptionProvider>> WhisperModel::make_provider(std::int32_t n_threads) const {
  auto provider = create_provider(n_threads);
  if (!provider) return std::unexpected(provider.error());
  return std::make_unique<WhisperProvider>(std::move(*provider));
}

WhisperProvider::WhisperProvider(std::shared_ptr<detail::WhisperContextHandle> context,
                                 std::unique_ptr<detail::WhisperStateHandle> state, std::int32_t n_threads)
    : context_(std::move(context)), state_(std::move(state)), n_threads_(n_threads) {}

// Defaulted here, as is the destructor, because WhisperStateHandle is complete only in this file.
WhisperProvider::WhisperProvider(WhisperProvider&&) noexcept = default;

WhisperProvider& WhisperProvider::operator=(WhisperProvider&& other) noexcept {
  // Release our state before the context share it was made from.
  state_ = std::move(other.state_);
  context_ = std::move(other.context_);
  n_threads_ = other.n_threads_;
  return *this;
}

WhisperProvider::~WhisperProvider() = default;

Result<Transcription> WhisperProvider::transcribe(std::span<const float> samples,
                                                std::optional<std::string_view> language) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  // params keeps just a pointer, and a string_view need not end in a null, so this copy must live
  // until whisper_full_with_state returns. Without a language the pointer is null, and whisper.cpp
  // detects the language itself.
  const std::string language_text = language ? std::string(*language) : std::string();
  params.language = language ? language_text.c_str() : nullptr;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  // whisper_pieces applies the same threshold again to the finished segments.
  params.no_speech_thold = kNoSpeechThreshold;
  params.n_threads = n_threads_;
  params.token_timestamps = true;  // each word goes to the segment it was spoken in

  if (samples.empty())
    return std::unexpected(CaptureError::whisper("inference failed: Input sample buffer was empty."));

  // The results stay in state_ and are read from there below; the next call on this provider
  // replaces them.
  const int code = whisper_full_with_state(context_->context, state_->state, params, samples.data(),
                                           static_cast<int>(samples.size()));
  if (code != 0)
    return std::unexpected(CaptureError::whisper("inference failed: " + whisper_full_failure_reason(code)));

  // Only the text tokens: timestamps, language and end-of-text tokens come after them.
  const whisper_token first_special = whisper_token_eot(context_->context);
  const int count = whisper_full_n_segments_from_state(state_->state);
  std::vector<WhisperSegmentText> segments(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto& segment = segments[static_cast<std::size_t>(i)];
    segment.no_speech_prob = whisper_full_get_segment_no_speech_prob_from_state(state_->state, i);
    for (int t = 0; t < whisper_full_n_tokens_from_state(state_->state, i); ++t) {
      const whisper_token_data data = whisper_full_get_token_data_from_state(state_->state, i, t);
      if (data.id >= first_special) continue;
      const char* text = whisper_full_get_token_text_from_state(context_->context, state_->state, i, t);
      // These are views, not copies. They point at text the context owns, and whisper_pieces
      // copies the bytes while context_ is still held. A missing text stays as nullopt and later
      // becomes an empty piece.
      segment.tokens.push_back({text ? std::optional<std::string_view>(text) : std::nullopt, data.t0, data.t1});
    }
  }
  // With 16 samples to the millisecond, 48000 samples limit the times to 3000 ms.
  return words_of(whisper_pieces(segments, samples.size() / 16));
}

// Flattens the segments into one list of pieces with times in milliseconds, none past audio_ms.
// The pieces are not yet words and may not be valid UTF-8 one by one.
Transcription whisper_pieces(std::span<const WhisperSegmentText> segments, std::uint64_t audio_ms) {
  Transcription pieces;
  for (const auto& segment : segments) {
    // A probability equal to the threshold also drops the whole segment.
    if (segment.no_speech_prob >= kNoSpeechThreshold) continue;
    // The first token of a later segment gets a space in front, because words_of starts a new word
    // only at white space. Segments "Yes." and "Right" would otherwise merge into "Yes.Right". If
    // the segments before it were all dropped, pieces is still empty and no space is added.
    bool first = true;
    for (const auto& token : segment.tokens) {
      // Bytes as they are: a character may be split between two tokens.
      std::string text = first && !pieces.empty() ? std::string(" ") : std::string();
      text += token.text.value_or(std::string_view());
      first = false;
      // Keeps the end from preceding the start: t0 = 150 with t1 = 120 gives 1500 to 1500 ms.
      // Negative times become 0.
      pieces.push_back({std::move(text), centiseconds_to_ms(token.t0, audio_ms),
                        centiseconds_to_ms(std::max(token.t0, token.t1), audio_ms)});
    }
  }
  return pieces;
}

// The encoder and decoder codes are 7 and 8 here, not the negative ones Parakeet returns, so the
// two mappings cannot be shared.
std::string whisper_full_failure_reason(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
  }
}

}  // namespace meeting_capture
