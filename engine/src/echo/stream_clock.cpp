/*
 * Queues chunk arrivals, lays them end to end on a line of samples, and fits for each run a
 * straight line from line position to capture time. Placing a chunk advances the line end and
 * feeds its lateness to the current run; closing a bin refits that run. The conversions both ways
 * read the kept runs, so their answers can shift as chunks are placed.
 */
#include "stream_clock.h"

#include <algorithm>
#include <cmath>

namespace meeting_capture::detail {
namespace {
// Beyond this the fit is nonsense (two devices are never 0.5 % apart): the rate stays nominal.
constexpr double kMaxSlope = 0.005;
}  // namespace

void StreamClock::arrive(std::uint64_t stamp_ms, std::size_t samples, bool resumed) {
  arrivals_.push_back({stamp_ms, samples, resumed});
}

// Needs a queued arrival, as front() is read unchecked. The line end must move past the silence
// before start_run, which takes it as the run's start. A stamp that falls before the previous
// run's end gives a negative gap, clamped to 0, so the line never moves back.
std::int64_t StreamClock::place_next() {
  const Arrival arrival = arrivals_.front();
  std::int64_t silence = 0;
  if (runs_.empty() || arrival.resumed) {
    if (!runs_.empty()) {
      // The new run begins where its first stamp puts it; the time up to there is silence.
      const double gap = samples_from_ms(static_cast<double>(arrival.stamp_ms)) - runs_.back().time_of(static_cast<double>(line_end_));
      silence = std::max<std::int64_t>(0, std::llround(gap / runs_.back().period()));
    }
    line_end_ += silence;
    start_run(arrival);
  }
  take(arrival);
  arrivals_.pop_front();
  return silence;
}

// With slope 0, the offset makes the run's start map exactly to the first stamp: start 16000
// stamped 2000 ms (32000 samples) gives offset 16000. Bins are cleared because their lateness
// belongs to the previous run's offset.
void StreamClock::start_run(const Arrival& first) {
  ++run_count_;
  const auto start = static_cast<double>(line_end_);
  runs_.push_back({start, lateness(first, start), 0.0});
  if (runs_.size() > kKeptRuns) runs_.pop_front();
  bins_.clear();
  current_.reset();
}

void StreamClock::take(const Arrival& arrival) {
  auto& run = runs_.back();
  const Bin here{static_cast<double>(line_end_), lateness(arrival, static_cast<double>(line_end_))};
  const auto bin_of = [&](double line) { return static_cast<std::int64_t>(line - run.start) / kBinSamples; };
  if (current_ && bin_of(here.line) != bin_of(current_->line)) {
    bins_.push_back(*current_);
    if (bins_.size() > kMaxBins) bins_.pop_front();
    current_.reset();
    fit();
  }
  if (!current_ || here.lateness < current_->lateness) current_ = here;
  // Until enough bins have closed, the slope stays 0 and the least lateness so far sets the
  // offset; afterwards only fit() moves it.
  if (bins_.size() < kMinFitBins) run.offset = std::min(run.offset, here.lateness);
  line_end_ += static_cast<std::int64_t>(arrival.samples);
}

void StreamClock::fit() {
  if (bins_.size() < kMinFitBins) return;
  double sx = 0, sy = 0;
  for (const auto& b : bins_) {
    sx += b.line;
    sy += b.lateness;
  }
  const double n = static_cast<double>(bins_.size()), mx = sx / n, my = sy / n;
  double sxx = 0, sxy = 0;
  for (const auto& b : bins_) {
    sxx += (b.line - mx) * (b.line - mx);
    sxy += (b.line - mx) * (b.lateness - my);
  }
  double slope = sxx > 0 ? sxy / sxx : 0.0;
  if (std::abs(slope) > kMaxSlope) slope = 0.0;
  // lateness = offset + slope * line, so time = offset + (1 + slope) * line
  runs_.back().slope = slope;
  runs_.back().offset = my - slope * mx;
}

double StreamClock::time_of(double line) const {
  if (runs_.empty()) return line;
  // Newest first, so the first run starting at or before the position is the one holding it;
  // positions older than the kept runs extrapolate the oldest.
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run)
    if (run->start <= line) return run->time_of(line);
  return runs_.front().time_of(line);
}

double StreamClock::line_at(double time) const {
  if (runs_.empty()) return time;
  for (auto run = runs_.rbegin(); run != runs_.rend(); ++run)
    if (run->time_of(run->start) <= time) return run->line_at(time);
  return runs_.front().line_at(time);
}

}  // namespace meeting_capture::detail
