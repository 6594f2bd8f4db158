/*
 * Joins segments into one stretch of audio and hands transcribed pieces back to them. add()
 * records which range of audio() each segment owns, and split() looks pieces up in those ranges,
 * so piece times must count from the start of audio(). A span from audio() must not be used after
 * a later add(), which can move the samples.
 */
#include "segment_backlog.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {
constexpr std::size_t kSamplesPerMs = 16;
}

SegmentBatch::SegmentBatch(Segment first) {
  placements_.push_back({0, first.samples.size()});
  segments_.push_back(std::move(first));
}

bool SegmentBatch::add(Segment& next, std::size_t max_samples) {
  const std::uint64_t joined_end_ms = segments_.back().end_ms;
  std::size_t repeated = 0;
  std::size_t silence = 0;
  // With the batch ending at 5000 ms and `next` starting at 4700 ms, 300 * 16 = 4800 samples are
  // skipped.
  if (next.start_ms < joined_end_ms) {
    repeated = std::min<std::size_t>((joined_end_ms - next.start_ms) * kSamplesPerMs, next.samples.size());
  } else {
    silence = std::min<std::size_t>((next.start_ms - joined_end_ms) * kSamplesPerMs, kJoinedGapSamples);
  }
  const std::size_t size = audio().size();
  // Tested before anything changes, so a refused segment can still start another batch.
  if (size + silence + (next.samples.size() - repeated) > max_samples) return false;
  if (joined_.empty()) joined_ = segments_.front().samples;
  joined_.resize(size + silence, 0.0f);
  joined_.insert(joined_.end(), next.samples.begin() + static_cast<std::ptrdiff_t>(repeated), next.samples.end());
  // The overlap counts as the earlier segment's: each sample belongs to one segment.
  placements_.push_back({size + silence, joined_.size()});
  segments_.push_back(std::move(next));
  return true;
}

std::span<const float> SegmentBatch::audio() const {
  return segments_.size() == 1 ? std::span<const float>(segments_.front().samples) : std::span<const float>(joined_);
}

std::vector<std::string> SegmentBatch::split(std::span<const TimedText> pieces) const {
  std::vector<Transcription> owned(segments_.size());
  for (const auto& piece : pieces) {
    const std::size_t middle = (piece.start_ms + piece.end_ms) * kSamplesPerMs / 2;
    // Distance from the middle to each segment's audio; the nearest takes the piece.
    std::size_t best = 0;
    std::size_t best_distance = SIZE_MAX;
    for (std::size_t i = 0; i < placements_.size(); ++i) {
      const auto& p = placements_[i];
      // The end is exclusive, so a middle at end_sample is already at distance 1. On equal
      // distances the earlier segment keeps the piece.
      const std::size_t distance =
          middle < p.first_sample ? p.first_sample - middle : middle >= p.end_sample ? middle - p.end_sample + 1 : 0;
      if (distance < best_distance) best = i, best_distance = distance;
    }
    owned[best].push_back(piece);
  }
  std::vector<std::string> texts;
  texts.reserve(owned.size());
  for (const auto& own : owned) texts.push_back(joined_text(own));
  return texts;
}

}  // namespace meeting_capture::detail
