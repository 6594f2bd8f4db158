#include <algorithm>

#include "meeting_capture/vad.h"

namespace meeting_capture {
namespace {
constexpr std::uint64_t kSamplesPerMs = 16;
// The lead in whole detector frames, rounded up: 63 frames, 1008 ms.
constexpr std::size_t kLeadFrames = (SegmentAccumulator::kLeadSamples + kVadFrameSamples - 1) / kVadFrameSamples;
}

SegmentAccumulator::SegmentAccumulator(std::unique_ptr<VoiceDetector> detector)
    : detector_(std::move(detector)) {}

std::optional<Segment> SegmentAccumulator::push(std::uint64_t timestamp_ms, std::span<const float> samples) {
  if (buffer_.empty()) {
    buffer_start_ms_ = resumed_at_ms_.value_or(timestamp_ms);
    resumed_at_ms_.reset();
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());

  std::size_t whole_frames = buffer_.size() / kVadFrameSamples;
  for (std::size_t i = analysed_frames_; i < whole_frames; ++i) {
    if (!in_speech_ && i > kLeadFrames) {
      // Whole frames only, so frame boundaries and times stay where they were.
      const std::size_t dropped_frames = i - kLeadFrames;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(dropped_frames * kVadFrameSamples));
      buffer_start_ms_ += dropped_frames * kVadFrameSamples / kSamplesPerMs;
      kept_overlap_samples_ -= std::min(kept_overlap_samples_, dropped_frames * kVadFrameSamples);
      i -= dropped_frames;
      whole_frames -= dropped_frames;
    }
    const std::span<const float, kVadFrameSamples> frame(buffer_.data() + i * kVadFrameSamples, kVadFrameSamples);
    // A NaN score fails the comparison and counts as silence.
    if (detector_->score(frame) >= kSpeechThreshold) {
      // Speech in the overlap kept by the last cut is that segment's: it begins a segment only
      // with speech after it. (A segment of nothing but that overlap and the pause after it
      // gave words twice, or "Yeah." and "Thank you." over the pause.)
      in_speech_ = in_speech_ || i * kVadFrameSamples >= kept_overlap_samples_;
      silence_frames_ = 0;
    } else {
      ++silence_frames_;
    }
    const std::size_t frame_end = (i + 1) * kVadFrameSamples;
    if (frame_end >= kMinPauseCutSamples && in_speech_ && silence_frames_ >= kPauseFrames) {
      // Frames after i stay unscored until the next push.
      return cut_segment(frame_end / kSamplesPerMs, SegmentEnd::Pause);
    }
  }
  analysed_frames_ = whole_frames;

  if (buffer_.size() >= kForcedCutSamples && in_speech_) return cut_segment(buffer_.size() / kSamplesPerMs, SegmentEnd::Limit);
  return std::nullopt;
}

std::optional<Segment> SegmentAccumulator::cut_segment(std::uint64_t length_ms, SegmentEnd ended_by) {
  if (buffer_.empty()) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length_ms * kSamplesPerMs, buffer_.size()));

  Segment segment;
  segment.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  segment.start_ms = buffer_start_ms_;
  segment.end_ms = buffer_start_ms_ + n / kSamplesPerMs;
  segment.ended_by = ended_by;

  // The segment's last 300 ms stay and begin the next one; they are scored again.
  const std::size_t keep_from = n >= kOverlapSamples ? n - kOverlapSamples : 0;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from));
  buffer_start_ms_ += keep_from / kSamplesPerMs;
  kept_overlap_samples_ = n - keep_from;
  analysed_frames_ = 0;
  silence_frames_ = 0;
  in_speech_ = false;
  return segment;
}

// The buffer must be emptied first: the next push() takes resumed_at_ms in place of its own
// timestamp only when it finds the buffer empty.
std::optional<Segment> SegmentAccumulator::interrupt(std::uint64_t resumed_at_ms) {
  auto segment = flush();
  resumed_at_ms_ = resumed_at_ms;
  return segment;
}

std::optional<Segment> SegmentAccumulator::flush() {
  std::optional<Segment> segment;
  if (!buffer_.empty() && in_speech_) {
    const std::uint64_t end_ms = buffer_start_ms_ + buffer_.size() / kSamplesPerMs;
    segment = Segment{std::move(buffer_), buffer_start_ms_, end_ms, SegmentEnd::Input};
  }
  buffer_.clear();
  kept_overlap_samples_ = 0;
  analysed_frames_ = 0;
  silence_frames_ = 0;
  in_speech_ = false;
  return segment;
}

}  // namespace meeting_capture
