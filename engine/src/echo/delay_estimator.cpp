#include "delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace meeting_capture::detail {
namespace {

double log_energy(const float* samples, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::log10(sum / static_cast<double>(n) + 1e-10);
}

// A frame of nothing but zeros: a hole the stream clocks or the audio server filled (an underrun,
// a gap), or a muted device. Two such frames at the same moment tell nothing of an echo path:
// streams with holes at the same moments would otherwise agree at equal level.
bool filled(const float* samples, std::size_t n) {
  return std::all_of(samples, samples + n, [](float x) { return x == 0.0f; });
}

// Below this log energy (-70 dBFS) the far end is silent.
constexpr double kSilentLogEnergy = -7.0;

// Pearson correlation of a[i] and b[i + lag] over the window ending at the newest frame of b, past
// the pairs both of whose frames were filled; `sounding_only`: over the frames in which a has
// sound of its own and b was not filled. 0 where fewer frames than the first window's are left.
double correlation(const std::vector<double>& a, const std::vector<double>& b, const std::vector<char>& a_filled,
                   const std::vector<char>& b_filled, std::size_t lag, std::size_t window, bool sounding_only = false) {
  const std::size_t end = b.size();
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  std::size_t count = 0;
  for (std::size_t k = end - window; k < end; ++k) {
    const double x = a[k - lag], y = b[k];
    // The far end sounding means a frame of its own, not a hole either stream had filled.
    if (sounding_only ? (a_filled[k - lag] || b_filled[k] || x <= kSilentLogEnergy) : (a_filled[k - lag] && b_filled[k]))
      continue;
    ++count;
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  if ((sounding_only || count < window) && count < EchoDelayEstimator::kMinWindowFrames) return 0.0;
  const double n = static_cast<double>(count);
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 1e-9 && vb > 1e-9 ? cov / std::sqrt(va * vb) : 0.0;
}

}  // namespace

void EchoDelayEstimator::add(const float* reference, const float* microphone, std::size_t samples) {
  reference_.push_back(log_energy(reference, samples));
  microphone_.push_back(log_energy(microphone, samples));
  reference_filled_.push_back(filled(reference, samples));
  microphone_filled_.push_back(filled(microphone, samples));
  constexpr std::size_t kKept = kWindowFrames + kMaxLagFrames;
  if (reference_.size() > 2 * kKept) {
    reference_.erase(reference_.begin(), reference_.end() - kKept);
    microphone_.erase(microphone_.begin(), microphone_.end() - kKept);
    reference_filled_.erase(reference_filled_.begin(), reference_filled_.end() - kKept);
    microphone_filled_.erase(microphone_filled_.begin(), microphone_filled_.end() - kKept);
  }
  ++since_followed_;
  if (++since_update_ >= (delay_ms_ ? kUpdateFrames : kFirstUpdateFrames) &&
      reference_.size() >= kMaxLagFrames + kMinWindowFrames) {
    since_update_ = 0;
    estimate();
  }
}

void EchoDelayEstimator::estimate() {
  const std::size_t window = std::min(kWindowFrames, reference_.size() - kMaxLagFrames);
  std::vector<double> c(kMaxLagFrames + 1);
  for (std::size_t lag = 0; lag <= kMaxLagFrames; ++lag)
    c[lag] = correlation(reference_, microphone_, reference_filled_, microphone_filled_, lag, window);
  const auto best_lag = static_cast<std::size_t>(std::ranges::max_element(c) - c.begin());
  // A window without a clear match (silence, the user alone) keeps the last estimate.
  agreement_ = c[best_lag];
  // Found where the envelopes also agree while the far end sounds: two streams that merely start
  // or stop at the same moment agree perfectly across that step, and in nothing else.
  const bool found_now = !found_ && agreement_ >= kFoundCorrelation &&
                         correlation(reference_, microphone_, reference_filled_, microphone_filled_, best_lag, window, true) >=
                             kFoundCorrelation;
  found_ = found_ || found_now;
  if (agreement_ <= kMinCorrelation) return;
  // The peak between frames: the vertex of the parabola through it and its neighbours.
  double fraction = 0.0;
  if (best_lag > 0 && best_lag < kMaxLagFrames) {
    const double left = c[best_lag - 1], right = c[best_lag + 1], curvature = left - 2 * c[best_lag] + right;
    if (curvature < 0) fraction = std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
  }
  const double found = (static_cast<double>(best_lag) + fraction) * 10.0;
  const double follow_ms = std::min(kFollowMs + kDriftMsPerS * static_cast<double>(since_followed_) / 100.0, kSameMs);
  // The lag at which the far end is first found is taken whatever was known before it: an
  // earlier estimate agreed less, from the first half second, where the rhythm of syllables
  // makes a lag a syllable off agree nearly as well (it took 3 s of confirmations to leave one).
  if (!delay_ms_ || found_now || std::abs(found - *delay_ms_) <= follow_ms) {
    take(found);
    return;
  }
  const auto known_lag = static_cast<std::size_t>(std::lround(*delay_ms_ / 10.0));
  if (c[best_lag] < c[std::min(known_lag, kMaxLagFrames)] + kBetter) {
    candidate_ms_.reset();
    return;
  }
  if (candidate_ms_ && std::abs(found - *candidate_ms_) <= kSameMs) {
    if (++confirmations_ >= kConfirmations) take(found);
    return;
  }
  candidate_ms_ = found;
  confirmations_ = 1;
}

void EchoDelayEstimator::take(double delay_ms) {
  delay_ms_ = delay_ms;
  candidate_ms_.reset();
  since_followed_ = 0;
}

}  // namespace meeting_capture::detail
