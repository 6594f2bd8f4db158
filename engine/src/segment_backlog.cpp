#include "segment_backlog.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {
constexpr std::size_t kSamplesPerMs = 16;
}

bool join_segment(Segment& joined, const Segment& next, std::size_t max_samples) {
  std::size_t repeated = 0;
  std::size_t silence = 0;
  if (next.start_ms < joined.end_ms) {
    repeated = std::min<std::size_t>((joined.end_ms - next.start_ms) * kSamplesPerMs, next.samples.size());
  } else {
    silence = std::min<std::size_t>((next.start_ms - joined.end_ms) * kSamplesPerMs, kJoinedGapSamples);
  }
  if (joined.samples.size() + silence + (next.samples.size() - repeated) > max_samples) return false;
  joined.samples.resize(joined.samples.size() + silence, 0.0f);
  joined.samples.insert(joined.samples.end(), next.samples.begin() + static_cast<std::ptrdiff_t>(repeated),
                        next.samples.end());
  joined.end_ms = std::max(joined.end_ms, next.end_ms);
  return true;
}

}  // namespace meeting_capture::detail
