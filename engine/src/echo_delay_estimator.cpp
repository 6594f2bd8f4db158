/*
 * Reduces each frame of both streams to one log-energy value and looks for the shift at which the
 * two envelopes correlate best. add() extends both histories in step and from time to time runs
 * estimate(), which stores the winning lag as the delay. The histories must stay equally long,
 * because correlation() takes the end of one as the end of both.
 */
#include "echo_delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace meeting_capture::detail {
namespace {

double log_energy(const float* samples, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  // The small constant keeps the logarithm finite: a frame of zeros gives -10. n must not be 0.
  return std::log10(sum / static_cast<double>(n) + 1e-10);
}

// Pearson correlation of a[i] and b[i + lag] over the window ending at the newest frame of b.
double correlation(const std::vector<double>& a, const std::vector<double>& b, std::size_t lag, std::size_t window) {
  const std::size_t end = b.size();
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  // Needs at least window + lag frames, or k - lag would wrap around; estimate() picks its window
  // accordingly.
  for (std::size_t k = end - window; k < end; ++k) {
    const double x = a[k - lag], y = b[k];
    sa += x;
    sb += y;
    saa += x * x;
    sbb += y * y;
    sab += x * y;
  }
  const double n = static_cast<double>(window);
  const double cov = sab - sa * sb / n, va = saa - sa * sa / n, vb = sbb - sb * sb / n;
  return va > 1e-9 && vb > 1e-9 ? cov / std::sqrt(va * vb) : 0.0;
}

}  // namespace

void EchoDelayEstimator::add(const float* reference, const float* microphone, std::size_t samples) {
  reference_.push_back(log_energy(reference, samples));
  microphone_.push_back(log_energy(microphone, samples));
  constexpr std::size_t kKept = kWindowFrames + kMaxLagFrames;
  // Trimming waits for 681 frames and then keeps 340, so most calls move no data.
  if (reference_.size() > 2 * kKept) {
    reference_.erase(reference_.begin(), reference_.end() - kKept);
    microphone_.erase(microphone_.begin(), microphone_.end() - kKept);
  }
  if (++since_update_ >= kUpdateFrames && reference_.size() >= kMaxLagFrames + kMinWindowFrames) {
    since_update_ = 0;
    estimate();
  }
}

void EchoDelayEstimator::estimate() {
  // With 120 frames the window is 80; from 340 frames on it is the full 300.
  const std::size_t window = std::min(kWindowFrames, reference_.size() - kMaxLagFrames);
  std::size_t best_lag = 0;
  double best = kMinCorrelation;
  for (std::size_t lag = 0; lag <= kMaxLagFrames; ++lag) {
    const double c = correlation(reference_, microphone_, lag, window);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  // A window without a clear match (silence, the user alone) keeps the last estimate.
  if (best > kMinCorrelation) delay_ms_ = static_cast<int>(best_lag * 10);
}

}  // namespace meeting_capture::detail
