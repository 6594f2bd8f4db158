#include "lost_audio_watch.h"

#include <algorithm>
#include <limits>

namespace meeting_capture::detail {
namespace {
// How fast the usual lateness may rise: 1 % of the time passed, ten times the drift of a bad
// USB microphone's clock.
constexpr double kDriftAllowance = 0.01;
constexpr double kCatchUpPace = 1.25;
}  // namespace

LostAudioWatch::Verdict LostAudioWatch::arrive(double arrival_ms, double length_ms) {
  const double previous_ms = recent_.empty() ? arrival_ms : recent_.back().at_ms;
  if (!run_start_ms_) {
    run_start_ms_ = arrival_ms - length_ms;
    line_ms_ = 0;
  }
  const double starts_at_ms = line_ms_;
  line_ms_ += length_ms;
  const double lateness = arrival_ms - (*run_start_ms_ + line_ms_);
  recent_.push_back({arrival_ms, length_ms, lateness});
  // The pace window reaches back to the last arrival at least kPaceWindowMs ago, however long the
  // blocks are: with blocks of 200 ms or more a window of arrivals within it would never span it.
  while (recent_.size() > 1 && recent_[1].at_ms <= arrival_ms - kPaceWindowMs) recent_.pop_front();

  if (!break_) {
    if (!usual_lateness_ms_ || lateness <= *usual_lateness_ms_ + kLostMs) {
      // Blocks closer together than their length are held-back samples catching up.
      const double gap = arrival_ms - previous_ms;
      if (gap >= length_ms / 2)
        usual_lateness_ms_ =
            usual_lateness_ms_ ? std::min(lateness, *usual_lateness_ms_ + gap * kDriftAllowance) : lateness;
      return {};
    }
    break_ = Break{arrival_ms, starts_at_ms};
  }
  if (arrival_ms - break_->arrival_ms < kPaceWindowMs) return {.decided = false, .new_line_ms = std::nullopt};
  // The audio that arrived over the window's span: every block but its first came within it.
  const double span_ms = arrival_ms - recent_.front().at_ms;
  double arrived_ms = 0;
  double least_lateness = std::numeric_limits<double>::infinity();
  for (const auto& a : recent_) {
    arrived_ms += a.length_ms;
    least_lateness = std::min(least_lateness, a.lateness_ms);
  }
  arrived_ms -= recent_.front().length_ms;
  if (arrived_ms > span_ms * kCatchUpPace) return {.decided = false, .new_line_ms = std::nullopt};
  const Break judged = *break_;
  break_.reset();
  const double lost_ms = least_lateness - *usual_lateness_ms_;
  if (lost_ms <= kLostMs) return {};
  line_ms_ += lost_ms;
  return {.decided = true, .new_line_ms = *run_start_ms_ + judged.line_ms + lost_ms + *usual_lateness_ms_};
}

void LostAudioWatch::restart() {
  run_start_ms_.reset();
  recent_.clear();
  usual_lateness_ms_.reset();
  break_.reset();
}

}  // namespace meeting_capture::detail
