#include "lost_audio_watch.h"

#include <algorithm>

namespace meeting_capture::detail {
namespace {
// How fast the usual lateness may rise: 1 % of the time passed, ten times the drift of a bad
// USB microphone's clock.
constexpr double kDriftAllowance = 0.01;
}  // namespace

bool LostAudioWatch::lost_before(double arrival_ms, double length_ms) {
  const auto start_run = [&] {
    run_start_ms_ = arrival_ms - length_ms;
    delivered_ms_ = length_ms;
    usual_lateness_ms_.reset();
    stalled_ = false;
  };
  if (!run_start_ms_) {
    start_run();
    previous_arrival_ms_ = arrival_ms;
    return false;
  }
  const double gap = arrival_ms - previous_arrival_ms_;
  previous_arrival_ms_ = arrival_ms;
  const double lateness = arrival_ms - (*run_start_ms_ + delivered_ms_ + length_ms);
  delivered_ms_ += length_ms;
  if (gap > kStallMs) {
    stalled_ = true;
    return false;
  }
  // Blocks closer together than their length are held-back samples catching up.
  if (gap < length_ms / 2) return false;
  if (stalled_) {
    stalled_ = false;
    if (usual_lateness_ms_ && lateness > *usual_lateness_ms_ + kLostMs) {
      start_run();
      return true;
    }
  }
  usual_lateness_ms_ =
      usual_lateness_ms_ ? std::min(lateness, *usual_lateness_ms_ + gap * kDriftAllowance) : lateness;
  return false;
}

void LostAudioWatch::restart() {
  run_start_ms_.reset();
  usual_lateness_ms_.reset();
  stalled_ = false;
}

}  // namespace meeting_capture::detail
