// Whisper transcription through whisper.cpp: one shared model, one inference state per provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_capture/provider.h"
#include "meeting_capture/transcriber.h"
#include "meeting_capture/types.h"

namespace meeting_capture {

namespace detail {
struct WhisperContextHandle;
struct WhisperStateHandle;
}  // namespace detail

class WhisperProvider;

struct WhisperLoadParams {
  // whisper.cpp's fused attention: the same text, about twice as fast an encoder on a CPU.
  bool flash_attention = true;
};

// Inference threads per provider: 2, or half the machine's physical cores where that is more,
// so that both channels can transcribe at once.
std::int32_t default_inference_threads();

// A loaded model, shared by reference count. The weights are released only when no handle and
// no provider made from it remain.
class WhisperModel final : public TranscriptionModel {
 public:
  static Result<WhisperModel> load(const std::filesystem::path& path, WhisperLoadParams params = {});

  // A provider with its own inference state over these weights.
  Result<WhisperProvider> create_provider(std::int32_t n_threads) const;
  Result<std::unique_ptr<TranscriptionProvider>> make_provider(std::int32_t n_threads) const override;
  std::string_view name() const override { return "whisper"; }
  bool joins_waiting_segments() const override { return true; }
  bool writes_stock_phrases() const override { return true; }

 private:
  explicit WhisperModel(std::shared_ptr<detail::WhisperContextHandle> context);
  std::shared_ptr<detail::WhisperContextHandle> context_;
};

// Used by one thread at a time.
class WhisperProvider final : public TranscriptionProvider {
 public:
  WhisperProvider(WhisperProvider&&) noexcept;
  WhisperProvider& operator=(WhisperProvider&&) noexcept;
  ~WhisperProvider() override;

  // Words timed from whisper.cpp's token timestamps.
  Result<Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view> language) override;

 private:
  friend class WhisperModel;
  WhisperProvider(std::shared_ptr<detail::WhisperContextHandle> context,
                  std::unique_ptr<detail::WhisperStateHandle> state, std::int32_t n_threads);

  // Declared before the state so the state is released first.
  std::shared_ptr<detail::WhisperContextHandle> context_;
  std::unique_ptr<detail::WhisperStateHandle> state_;
  std::int32_t n_threads_;
};

// One text token of a transcription, as whisper.cpp reports it.
struct WhisperToken {
  std::optional<std::string_view> text;  // absent when whisper.cpp gave no text pointer
  std::int64_t t0 = 0;                   // whisper.cpp's 10 ms units from the first sample
  std::int64_t t1 = 0;
};

// One result segment: its no-speech probability and its text tokens, special tokens left out.
struct WhisperSegmentText {
  float no_speech_prob = 0.0f;
  std::vector<WhisperToken> tokens;
};

inline constexpr float kNoSpeechThreshold = 0.6f;

// The tokens of the segments below the no-speech threshold, timed in milliseconds up to
// `audio_ms`. The first token of each kept segment after the first gets one more space, so that
// joined_text joins the segments with one space without collapsing and trims Unicode white space
// (invalid UTF-8 becomes U+FFFD there).
Transcription whisper_pieces(std::span<const WhisperSegmentText> segments, std::uint64_t audio_ms);

// The reason text for a non-zero return value of whisper_full.
std::string whisper_full_failure_reason(int code);

}  // namespace meeting_capture
