// How long the loudspeakers' sound takes to reach the microphone: the lag at which the energy
// envelopes of the two streams agree best. The canceller's filter spans only about a tenth of a
// second, so it must be told where to look; its own delay search took 15 s of speech to find a
// 200 ms path.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace meeting_capture::detail {

class EchoDelayEstimator {
 public:
  static constexpr std::size_t kMaxLagFrames = 40;    // 400 ms in 10 ms frames
  static constexpr std::size_t kWindowFrames = 300;   // the last 3 s
  static constexpr std::size_t kMinWindowFrames = 80;  // the first estimate, after 1.2 s
  static constexpr std::size_t kUpdateFrames = 25;    // a new estimate every 250 ms
  static constexpr double kMinCorrelation = 0.4;

  // One 10 ms frame of each stream, for the same stretch of time.
  void add(const float* reference, const float* microphone, std::size_t samples);

  // The delay in milliseconds, once the two envelopes have agreed clearly enough.
  std::optional<int> delay_ms() const { return delay_ms_; }

 private:
  void estimate();

  std::vector<double> reference_;  // log energy per frame, oldest first
  std::vector<double> microphone_;
  std::size_t since_update_ = 0;
  std::optional<int> delay_ms_;
};

}  // namespace meeting_capture::detail
