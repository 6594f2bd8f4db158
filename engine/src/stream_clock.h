// Where one stream's samples lie on the capture's time line. A device's clock runs a little fast or
// slow against the machine's (tens of ppm between two devices, a USB microphone often more), and its
// buffers reach us late by whatever the scheduler adds. The stream's rate is fitted over minutes to
// its least late arrivals, so a late wake-up moves nothing and two devices stay aligned for a whole
// meeting instead of slipping until a snap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace meeting_capture::detail {

class StreamClock {
 public:
  // Arrivals are binned per second of the stream; the fit uses the last ten minutes of them.
  static constexpr std::int64_t kBinSamples = 16000;
  static constexpr std::size_t kMaxBins = 600;
  // Below this many bins the rate is taken as nominal.
  static constexpr std::size_t kMinFitBins = 20;
  // A stream whose arrivals stay this much later than the fit for two whole bins lost samples
  // (an overrun): its time line starts afresh there.
  static constexpr double kBreakSamples = 1600;

  // A chunk of `samples` whose first sample arrived, as stamped, at `stamp_ms` of the capture.
  // `resumed`: it does not continue the chunk before (another device, or the same after a break).
  void add(std::uint64_t stamp_ms, std::size_t samples, bool resumed);

  // Samples delivered so far; the stream's own index of the next sample.
  std::int64_t samples() const { return samples_; }
  // Counts the stream's fresh starts (the first chunk, a resumed one, a break).
  std::uint64_t run() const { return run_; }
  bool started() const { return run_ > 0; }

  // Capture time, in 16 kHz samples, of the stream's sample `index`, and the reverse.
  double time_of(double index) const { return offset_ + (1.0 + slope_) * index; }
  double index_at(double time) const { return (time - offset_) / (1.0 + slope_); }
  // Capture-clock samples per sample of this stream (1 for a stream in step with the machine).
  double period() const { return 1.0 + slope_; }

 private:
  struct Bin {
    double index;     // of the least late arrival in the bin
    double lateness;  // its stamp less its index, in samples
  };
  void restart();
  void fit();

  std::int64_t samples_ = 0;
  std::uint64_t run_ = 0;
  std::int64_t run_start_ = 0;
  std::deque<Bin> bins_;
  std::optional<Bin> current_;  // the bin being filled
  int late_bins_ = 0;
  // time = offset_ + (1 + slope_) * index
  double offset_ = 0.0;
  double slope_ = 0.0;
};

}  // namespace meeting_capture::detail
