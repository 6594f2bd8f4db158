/*
 * Joins the windows of several segments into one stretch of audio and hands the transcribed words
 * back to the segments. Each window gets a Placement with the bounds of its own stretch in the
 * joined audio; add computes it while appending, and texts later compares word midpoints with it.
 * segments_ and placements_ grow together, so one index serves both. Word times must count from
 * the start of audio(), or the comparison fails.
 */
#include "segment_batch.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {

constexpr std::size_t kSamplesPerMs = 16;

// The segment's own stretch in its window, in samples.
std::pair<std::size_t, std::size_t> own_samples(const WindowedSegment& s) {
  // Turns a line time into an offset in the window, clamped to its ends. For a window that starts
  // at 1000 ms and holds 32000 samples, 1500 ms gives 8000, and 3000 ms or later gives 32000.
  const auto at = [&](std::uint64_t ms) {
    if (ms <= s.audio_start_ms) return std::size_t{0};
    const std::uint64_t offset = ms - s.audio_start_ms;
    return offset >= s.audio.size() / kSamplesPerMs ? s.audio.size() : static_cast<std::size_t>(offset) * kSamplesPerMs;
  };
  return {at(s.own_start_ms), at(s.own_end_ms)};
}

}  // namespace

SegmentBatch::SegmentBatch(WindowedSegment first) {
  const auto [begin, end] = own_samples(first);
  placements_.push_back({begin, end, first.audio_start_ms * kSamplesPerMs + first.audio.size(), first.line});
  segments_.push_back(std::move(first));
}

bool SegmentBatch::add(WindowedSegment& next, std::size_t max_samples) {
  // This reference can dangle once placements_ grows, so it must not be read after the push_back
  // below.
  const Placement& last = placements_.back();
  const std::size_t next_start = next.audio_start_ms * kSamplesPerMs;
  std::size_t repeated = 0;
  std::size_t silence = kJoinedGapSamples;  // between two lines, times say nothing
  if (next.line == last.line) {
    if (next_start < last.line_end) {
      // With line_end at 48000 and next_start at 32000, the first 16000 samples are already held
      // and get skipped.
      repeated = std::min(last.line_end - next_start, next.audio.size());
      silence = 0;
    } else {
      silence = std::min(next_start - last.line_end, kJoinedGapSamples);
    }
  }
  const std::size_t size = audio().size();
  // Nothing has been changed up to here, so a refusal leaves the batch and `next` intact.
  if (size + silence + (next.audio.size() - repeated) > max_samples) return false;
  if (joined_.empty()) joined_ = segments_.front().audio;
  joined_.resize(size + silence, 0.0f);
  joined_.insert(joined_.end(), next.audio.begin() + static_cast<std::ptrdiff_t>(repeated), next.audio.end());
  const std::size_t placed_at = size + silence - repeated;  // where next.audio[0] lies in joined_
  const auto [begin, end] = own_samples(next);
  // A window that ends inside audio already held must not move the line's end backwards.
  const std::size_t next_end = next_start + next.audio.size();
  placements_.push_back({placed_at + begin, placed_at + end,
                         next.line == last.line ? std::max(last.line_end, next_end) : next_end, next.line});
  segments_.push_back(std::move(next));
  return true;
}

std::span<const float> SegmentBatch::audio() const {
  return segments_.size() == 1 ? std::span<const float>(segments_.front().audio) : std::span<const float>(joined_);
}

std::vector<std::string> SegmentBatch::texts(std::span<const TimedText> words) const {
  std::vector<Transcription> owned(segments_.size());
  for (const auto& word : words) {
    // Twice the midpoint, in samples, against twice each stretch's bounds: no rounding.
    const std::size_t middle2 = (word.start_ms + word.end_ms) * kSamplesPerMs;
    for (std::size_t i = 0; i < placements_.size(); ++i) {
      const auto& p = placements_[i];
      if (middle2 < 2 * p.own_begin) {
        // Before this stretch: context at the front, or the gap after the one before.
        if (i == 0) break;
        const auto& before = placements_[i - 1];
        // Neither subtraction can wrap: the word was already found to lie at or past the end of
        // the stretch before. A tie goes to the earlier segment.
        owned[middle2 - 2 * before.own_end <= 2 * p.own_begin - middle2 ? i - 1 : i].push_back(word);
        break;
      }
      if (middle2 < 2 * p.own_end) {
        owned[i].push_back(word);
        break;
      }
    }
  }
  std::vector<std::string> texts;
  texts.reserve(owned.size());
  for (const auto& own : owned) texts.push_back(joined_text(own));
  return texts;
}

}  // namespace meeting_capture::detail
