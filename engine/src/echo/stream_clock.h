// Where one stream's samples lie on the capture's time line. A device's clock runs a little fast or
// slow against the machine's (tens of ppm between two devices, a USB microphone often more), and its
// buffers reach us late by whatever the scheduler adds. The stream's rate is fitted over minutes to
// its least late arrivals, so a late wake-up moves nothing and two devices stay aligned for a whole
// meeting instead of slipping until a snap. Where the stream lost audio, its delivery marked the
// chunk after the gap `resumed` and stamped it at its true time (lost_audio_watch.h): the clock
// starts a new run there and puts the gap on its line as silence.
//
// Placement is a function of the chunks' lengths, stamps and `resumed` marks alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "time_line.h"

namespace meeting_capture::detail {

class StreamClock {
 public:
  // Arrivals are binned per second of the stream; the fit uses the last ten minutes of them.
  static constexpr std::int64_t kBinSamples = kSampleRate;
  static constexpr std::size_t kMaxBins = 600;
  // Below this many bins the rate is taken as nominal.
  static constexpr std::size_t kMinFitBins = 20;
  // Earlier runs kept for frames still to be read on them.
  static constexpr std::size_t kKeptRuns = 8;

  // A chunk of `samples` whose first sample arrived, as stamped, at `stamp_ms` of the capture.
  // `resumed`: it does not continue the chunk before (another device, or the same after a break).
  void arrive(std::uint64_t stamp_ms, std::size_t samples, bool resumed);
  // Chunks arrived and not placed yet.
  bool pending() const { return !arrivals_.empty(); }
  // Places the oldest arrived chunk on the line. Returns the silence put before it, in samples
  // (0 where it follows on).
  std::int64_t place_next();

  // The line position after the last sample placed.
  std::int64_t line_end() const { return line_end_; }
  // Counts the stream's fresh starts (the first chunk, a resumed one).
  std::uint64_t run() const { return run_count_; }
  bool started() const { return !runs_.empty(); }

  // Capture time of the line position `line`, and the reverse; at a time between two runs, the
  // position the earlier run would have reached (inside the silence after it).
  double time_of(double line) const;
  double line_at(double time) const;
  // Capture-clock samples per sample of this stream in its current run (1 in step with the machine).
  double period() const { return runs_.empty() ? 1.0 : runs_.back().period(); }

 private:
  struct Arrival {
    std::uint64_t stamp_ms;
    std::size_t samples;
    bool resumed;
  };
  struct Bin {
    double line;      // of the least late arrival in the bin
    double lateness;  // its stamp less its line position, in samples
  };
  // time = offset + (1 + slope) * line, from line position `start` on.
  struct Run {
    double start = 0.0;
    double offset = 0.0;
    double slope = 0.0;
    double period() const { return 1.0 + slope; }
    double time_of(double line) const { return offset + period() * line; }
    double line_at(double time) const { return (time - offset) / period(); }
  };
  static double lateness(const Arrival& arrival, double line) {
    return samples_from_ms(static_cast<double>(arrival.stamp_ms)) - line;
  }
  void start_run(const Arrival& first);
  void take(const Arrival& arrival);
  void fit();

  std::deque<Arrival> arrivals_;
  std::deque<Run> runs_;
  std::uint64_t run_count_ = 0;
  std::int64_t line_end_ = 0;
  std::deque<Bin> bins_;        // of the current run
  std::optional<Bin> current_;  // the bin being filled
};

}  // namespace meeting_capture::detail
