// Speech segmentation: a per-channel accumulator that cuts 16 kHz mono audio into segments at
// pauses after speech, or by force when speech runs on, scored by a voice activity detector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "meeting_capture/types.h"

namespace meeting_capture {

inline constexpr std::size_t kVadFrameSamples = 256;

// Scores one 256-sample frame at a time and keeps its own history: the score of a frame may
// depend on the frames fed before it. Frames arrive in buffer order.
class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  // 0.0 (silence) .. 1.0 (speech).
  virtual float score(std::span<const float, kVadFrameSamples> frame) = 0;
};

// The Silero v6 detector on whisper.cpp's VAD, CPU only, one thread. Silero scores windows of
// 512 samples: the second frame of each pair scores the pair's window; the first frame reports
// the last score seen (0.0 before any). The LSTM state is never reset.
class SileroDetector final : public VoiceDetector {
 public:
  // Loads the ggml Silero model; each call makes an independent detector state.
  static Result<std::unique_ptr<SileroDetector>> load(const std::filesystem::path& model_path);

  ~SileroDetector() override;
  SileroDetector(const SileroDetector&) = delete;
  SileroDetector& operator=(const SileroDetector&) = delete;

  float score(std::span<const float, kVadFrameSamples> frame) override;

 private:
  struct Context;
  explicit SileroDetector(std::unique_ptr<Context> context);

  std::unique_ptr<Context> context_;
  std::vector<float> window_;  // the pair's first frame, waiting for its second
  float last_score_ = 0.0f;
};

// Collects one channel's samples and cuts them into segments. Used by one thread only.
class SegmentAccumulator {
 public:
  static constexpr float kSpeechThreshold = 0.35f;
  static constexpr std::uint32_t kPauseFrames = 12;
  static constexpr std::size_t kMinPauseCutSamples = 10400;
  static constexpr std::size_t kForcedCutSamples = 56000;
  static constexpr std::size_t kOverlapSamples = 4800;
  // While no speech has been heard, at most this much audio is kept before the frame being
  // scored: a segment starts about a second before its speech, not at the start of the quiet
  // stretch before it (an hour with a muted microphone would otherwise be one segment).
  static constexpr std::size_t kLeadSamples = 16000;

  explicit SegmentAccumulator(std::unique_ptr<VoiceDetector> detector);

  // Appends one chunk and returns at most one cut segment. Times follow the sample count from
  // the first chunk on (or from an interruption); later timestamps are not read.
  std::optional<Segment> push(std::uint64_t timestamp_ms, std::span<const float> samples);

  // The channel's audio broke off: what is buffered ends here as at the end of the channel, and
  // the next push starts a new time line at `resumed_at_ms`, the time of its first sample.
  std::optional<Segment> interrupt(std::uint64_t resumed_at_ms);

  // Ends the channel: the buffered audio becomes a segment if it holds speech; the accumulator
  // is left empty either way.
  std::optional<Segment> flush();

  std::size_t buffered_samples() const { return buffer_.size(); }
  // Where the next segment will start, once speech has been heard since the last cut: every
  // later cut, flush or interruption then yields a segment from there. Absent before.
  std::optional<std::uint64_t> next_segment_start_ms() const {
    return in_speech_ ? std::optional(buffer_start_ms_) : std::nullopt;
  }
  // No later segment starts before this.
  std::uint64_t earliest_next_start_ms() const { return buffer_start_ms_; }

 private:
  std::optional<Segment> cut_segment(std::uint64_t length_ms, SegmentEnd ended_by);

  std::vector<float> buffer_;
  std::uint64_t buffer_start_ms_ = 0;
  std::optional<std::uint64_t> resumed_at_ms_;
  std::size_t kept_overlap_samples_ = 0;  // at the buffer's start: the end of the last segment
  std::size_t analysed_frames_ = 0;
  std::uint32_t silence_frames_ = 0;
  bool in_speech_ = false;
  std::unique_ptr<VoiceDetector> detector_;
};

}  // namespace meeting_capture
