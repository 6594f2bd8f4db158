#include "lost_audio_watch.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {
// How fast the usual lateness may rise: 1 % of the time passed, ten times the drift of a bad
// USB microphone's clock.
constexpr double kDriftAllowance = 0.01;
constexpr double kCatchUpPace = 1.25;
}  // namespace

void LostAudioWatch::start_run(double arrival_ms, double length_ms) {
  run_start_ms_ = arrival_ms - length_ms;
  delivered_ms_ = length_ms;
  usual_lateness_ms_.reset();
  stall_ended_ms_.reset();
}

bool LostAudioWatch::lost_before(double arrival_ms, double length_ms) {
  const double previous_ms = recent_.empty() ? arrival_ms : recent_.back().at_ms;
  recent_.push_back({arrival_ms, length_ms});
  while (recent_.front().at_ms <= arrival_ms - kPaceWindowMs) recent_.pop_front();
  if (!run_start_ms_) {
    start_run(arrival_ms, length_ms);
    return false;
  }
  const double lateness = arrival_ms - (*run_start_ms_ + delivered_ms_ + length_ms);
  delivered_ms_ += length_ms;
  const double gap = arrival_ms - previous_ms;
  if (gap > kStallMs) {
    stall_ended_ms_ = arrival_ms;
    return false;
  }
  if (stall_ended_ms_) {
    // Judged only once a whole window after the stall shows the stream at its own pace.
    if (arrival_ms - *stall_ended_ms_ < kPaceWindowMs) return false;
    double recent_audio_ms = 0;
    for (const auto& a : recent_) recent_audio_ms += a.length_ms;
    if (recent_audio_ms > kPaceWindowMs * kCatchUpPace) return false;
    stall_ended_ms_.reset();
    if (usual_lateness_ms_ && lateness > *usual_lateness_ms_ + kLostMs) {
      start_run(arrival_ms, length_ms);
      return true;
    }
  }
  // Blocks closer together than their length are held-back samples catching up.
  if (gap >= length_ms / 2)
    usual_lateness_ms_ =
        usual_lateness_ms_ ? std::min(lateness, *usual_lateness_ms_ + gap * kDriftAllowance) : lateness;
  return false;
}

void LostAudioWatch::restart() {
  run_start_ms_.reset();
  recent_.clear();
  usual_lateness_ms_.reset();
  stall_ended_ms_.reset();
}

}  // namespace meeting_capture::detail
