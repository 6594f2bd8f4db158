// How long the loudspeakers' sound takes to reach the microphone: the lag at which the energy
// envelopes of the two streams agree best, to a fraction of a frame. The canceller's filter spans
// only about a tenth of a second, so the reference must be lined up with the echo; its own delay
// search took 15 s of speech to find a 200 ms path.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "time_line.h"

namespace meeting_capture::detail {

class EchoDelayEstimator {
 public:
  // Lags searched: a Bluetooth speaker's path is 250 ms, and the reference is read 150 ms ahead
  // (the echo scenes' 250 ms rows).
  static constexpr std::size_t kMaxLagFrames = frames_in_ms(600);
  static constexpr std::size_t kWindowFrames = frames_in_ms(3000);    // the envelopes compared
  static constexpr std::size_t kMinWindowFrames = frames_in_ms(500);  // the first estimate's
  static constexpr std::size_t kFirstUpdateFrames = frames_in_ms(100);  // a new estimate this often until one is found,
  static constexpr std::size_t kUpdateFrames = frames_in_ms(250);       // then this often
  // An estimate is taken where the envelopes agree this well (Pearson's r of log energy)...
  static constexpr double kMinCorrelation = 0.4;
  // ...and the far end counts as found in the microphone once they agreed this closely, over the
  // window and over its frames in which the far end sounds. Measured: an echo heard alone agrees
  // at 0.88 to 1.0 (the scenes of FollowsTheEchoThroughEveryTurn), a quiet user unrelated to the
  // far end at most 0.50 in 20 s (AMicrophoneUnrelatedToTheFarEnd...), independent noise that
  // starts on both channels at once 1.0 across the start and near 0 after it.
  static constexpr double kFoundCorrelation = 0.7;
  // Once a delay is known, it follows estimates within kFollowMs of it (a drifting echo), and
  // kDriftMsPerS further for every second since it last followed one, up to kSameMs (the echo
  // drifted on while only the user talked, or nobody); one further off must agree better than the
  // known one, for this many estimates in a row (within kSameMs of each other): double talk and
  // the user alone can make a window agree by chance for a moment, or pull the peak aside step by
  // step. Speech envelopes agree almost as well 20 ms beside the peak, so "better" is a small
  // margin. Held by FollowsTheEchoThroughEveryTurn (the estimate once stayed where the user's
  // turns had left it, 25 ms off) and the echo scenes' double-talk rows.
  static constexpr int kConfirmations = 12;
  static constexpr double kFollowMs = 8.0;
  static constexpr double kDriftMsPerS = 2.0;
  static constexpr double kSameMs = 30.0;
  static constexpr double kBetter = 0.01;

  // One 10 ms frame of each stream, for the same stretch of time.
  void add(const float* reference, const float* microphone, std::size_t samples);

  // The delay in milliseconds, once the two envelopes have agreed clearly enough.
  std::optional<double> delay_ms() const { return delay_ms_; }
  // Whether the far end has been found in the microphone: once the envelopes agreed closely.
  bool found() const { return found_; }
  // How well the latest window agreed at its best lag: Pearson's r, 0 before any window.
  double agreement() const { return agreement_; }

 private:
  void estimate();
  void take(double delay_ms);

  std::vector<double> reference_;  // log energy per frame, oldest first
  std::vector<double> microphone_;
  std::vector<char> reference_filled_;  // the frame was all zeros
  std::vector<char> microphone_filled_;
  std::size_t since_update_ = 0;
  std::size_t since_followed_ = 0;  // frames since the delay last took an estimate
  std::optional<double> delay_ms_;
  std::optional<double> candidate_ms_;  // a new delay waiting for its confirmations
  int confirmations_ = 0;
  double agreement_ = 0.0;
  bool found_ = false;
};

}  // namespace meeting_capture::detail
