#include "stream_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace meeting_capture::detail {
namespace {
constexpr double kSamplesPerMs = 16.0;
// Beyond this the fit is nonsense (two devices are never 0.5 % apart): the rate stays nominal.
constexpr double kMaxSlope = 0.005;
}  // namespace

void StreamClock::add(std::uint64_t stamp_ms, std::size_t samples, bool resumed) {
  const Bin arrival{static_cast<double>(samples_), static_cast<double>(stamp_ms) * kSamplesPerMs - static_cast<double>(samples_)};
  if (!started() || resumed) restart();
  const std::int64_t bin = (samples_ - run_start_) / kBinSamples;
  const std::int64_t current_bin = current_ ? (static_cast<std::int64_t>(current_->index) - run_start_) / kBinSamples : -1;
  if (current_ && bin != current_bin) {
    const Bin closed = *current_;
    current_.reset();
    // Still late by more than a break after two whole seconds: samples were lost, not delayed.
    const double predicted = time_of(closed.index) - closed.index;
    late_bins_ = std::abs(closed.lateness - predicted) > kBreakSamples ? late_bins_ + 1 : 0;
    if (late_bins_ >= 2) {
      restart();
    } else {
      bins_.push_back(closed);
      if (bins_.size() > kMaxBins) bins_.pop_front();
      fit();
    }
  }
  if (!current_ || arrival.lateness < current_->lateness) current_ = arrival;
  if (bins_.size() < kMinFitBins) offset_ = std::min(offset_, arrival.lateness);
  samples_ += static_cast<std::int64_t>(samples);
}

void StreamClock::restart() {
  ++run_;
  run_start_ = samples_;
  bins_.clear();
  current_.reset();
  late_bins_ = 0;
  slope_ = 0.0;
  offset_ = std::numeric_limits<double>::infinity();
}

void StreamClock::fit() {
  if (bins_.size() < kMinFitBins) return;
  double sx = 0, sy = 0;
  for (const auto& b : bins_) {
    sx += b.index;
    sy += b.lateness;
  }
  const double n = static_cast<double>(bins_.size()), mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const auto& b : bins_) {
    sxx += (b.index - mx) * (b.index - mx);
    sxy += (b.index - mx) * (b.lateness - my);
  }
  double slope = sxx > 0 ? sxy / sxx : 0.0;
  if (std::abs(slope) > kMaxSlope) slope = 0.0;
  // lateness = offset + slope * index, so time = offset + (1 + slope) * index
  slope_ = slope;
  offset_ = my - slope * mx;
}

}  // namespace meeting_capture::detail
