// What the echo canceller leaves of the echo, taken down. The adaptive filter needs half a second
// of the other side's speech to converge and is pushed off by double talk; the voice detector
// hears even a residual 15 dB below the echo as speech. The gate predicts the echo's energy from
// the far end's envelope (at the measured delay, times the echo path's gain learnt from the
// microphone) and lowers every 10 ms frame that holds no more than that: the user's own words,
// louder than their echo, pass. It starts by assuming the whole far end comes back (0 dB) and
// learns the path's gain down from there; the canceller applies it only once the delay estimate
// has found the far end in the microphone, so that assumption never lowers a microphone that
// does not hear the speakers.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>

#include "delay_estimator.h"
#include "time_line.h"

namespace meeting_capture::detail {

// The mean of the squared samples: a frame's energy, as the canceller and the gate compare them.
double mean_square(std::span<const float> x);

class ResidualEchoGate {
 public:
  static constexpr std::size_t kMaxLagFrames = EchoDelayEstimator::kMaxLagFrames;
  static constexpr double kFloorGain = 0.01;  // -40 dB
  // Below this echo path gain, and without the envelopes agreeing closely for a second within the
  // last 5 s of the far end's sound, the microphone hears nothing of the speakers (a headset): the
  // canceller leaves it alone.
  static constexpr double kNoEchoDb = -60.0;
  static constexpr std::size_t kNoEchoFrames = frames_in_ms(5000);

  // Every 10 ms frame. `far_energy`: mean square of the far end read ahead (the delay estimate's
  // reference); `heard_energy`: of the microphone's frame; `lag_frames`: the estimated lag of the
  // echo behind that reference, once known; `agreement`: how well the two envelopes agree now
  // (the delay estimate's correlation).
  void observe(double far_energy, double heard_energy, std::optional<double> lag_frames, double agreement);
  // Whether the microphone has been hearing the speakers.
  bool echo_heard() const { return path_gain_db_ > kNoEchoDb || frames_since_evident_ < kNoEchoFrames; }
  // The frame just observed, after the canceller: lowered where it holds no more than the echo.
  void apply(std::span<float> cancelled);

 private:
  void learn_path_gain(bool echo_evident);

  // Per frame, newest last: the far end's energy, the most of it the echo now heard may come
  // from, and the microphone's energy.
  std::deque<double> far_;
  std::deque<double> echo_source_;
  std::deque<double> heard_;
  double path_gain_db_ = 0.0;  // echo energy over far energy
  double predicted_ = 0.0;     // the echo's energy, held over the reverberation's decay
  double last_gain_ = 1.0;
  std::size_t far_frames_ = 0;  // frames in which the far end had sound
  std::size_t agreeing_frames_ = 0;  // of those, in a row with the envelopes agreeing
  std::size_t frames_since_evident_ = kNoEchoFrames;  // since they last agreed for a second
  bool applied_ = false;         // to the frame observed last
  bool applied_before_ = false;  // to the one before
};

}  // namespace meeting_capture::detail
