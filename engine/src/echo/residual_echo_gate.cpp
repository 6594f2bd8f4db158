#include "residual_echo_gate.h"

#include <algorithm>
#include <cmath>

#include "delay_estimator.h"
#include "time_line.h"

namespace meeting_capture::detail {
namespace {

// Each constant below is held by a test or a bench row that fails when it is moved far: the echo
// scenes (EchoScene.TheOtherSidesVoice..., BM_EchoScenes, BM_EchoOtherScenes: share removed, user
// turns kept), the headset scenes (EchoScene.WithoutAnEchoPath..., EchoCanceller.NeverAddsSound)
// and the live test on the audio server (PipelineOnAudioServer.EchoOfTheSystemOutputIsCancelledLive).

constexpr double kFarActive = 1e-7;  // -70 dBFS: below it the far end is silent
// A frame this far below the loudest of its window holds no speech of the far end.
constexpr double kSpeakingBelowLoudest = 1e-4;  // -40 dB
// The path gain is learnt from half a second of each stream: speech has pauses in every word.
constexpr std::ptrdiff_t kLearnFrames = frames_in_ms(500);
// It falls quickly (the user put on a headset: within half a second), faster still where the
// microphone hears nothing of the far end, and grows slowly, and only while the envelopes agree:
// double talk raises the ratio for seconds and is no echo (the double-talk rows of the scenes).
constexpr double kGainFallDbPerFrame = 1.0;
constexpr double kGainFastFallDbPerFrame = 3.0;
constexpr double kGainRiseDbPerFrame = 0.05;
constexpr double kMinGainDb = -80.0;
constexpr double kMaxGainDb = 20.0;
// The envelopes agree closely for a second: the microphone hears the speakers. Double talk on a
// headset agrees by chance now and then, never that closely (the headset scene).
constexpr double kCloseAgreement = 0.7;
constexpr std::size_t kAgreeingFrames = frames_in_ms(1000);
// The echo's envelope is spread by the room and by the lag's error: sox's small-room reverb of
// the scenes rings 60 ms; the estimate's error is below 20 ms (FollowsTheEchoThroughEveryTurn).
constexpr std::ptrdiff_t kSpreadBeforeFrames = 2;
constexpr std::ptrdiff_t kSpreadAfterFrames = 6;
constexpr double kDecayPerFrame = 0.87;  // -0.6 dB per 10 ms: a small room's reverberation
// A frame is the user's, not the echo's, where its energy is this many times the predicted echo's.
constexpr double kUserOverEcho = 2.0;
constexpr std::size_t kKeptFrames = ResidualEchoGate::kMaxLagFrames + kSpreadAfterFrames + kLearnFrames;

}  // namespace

double mean_square(std::span<const float> x) {
  double sum = 0.0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : sum / static_cast<double>(x.size());
}

void ResidualEchoGate::learn_path_gain(bool echo_evident) {
  if (far_frames_ <= kMaxLagFrames || heard_.size() < static_cast<std::size_t>(kLearnFrames)) return;
  const auto first = heard_.size() - kLearnFrames;
  const double loudest = *std::max_element(echo_source_.begin() + static_cast<std::ptrdiff_t>(first), echo_source_.end());
  const double speaking = std::max(kFarActive, loudest * kSpeakingBelowLoudest);
  double heard = 0.0, far = 0.0;
  std::ptrdiff_t sounding = 0;
  for (auto i = first; i < heard_.size(); ++i) {
    heard += heard_[i];
    far += echo_source_[i];
    sounding += echo_source_[i] > speaking;
  }
  // Only a window the far end's speech fills: where it begins or ends, the widened source runs
  // a few frames ahead of the echo or beyond it, and the few frames with speech set the ratio.
  // The quiet between its phrases is no speech however far above digital silence it lies (a
  // voice's breath, a codec's noise 50 dB below it): a window of that and one onset set the gain
  // 25 dB low, and the next sentence's echo went through the gate.
  if (sounding < kLearnFrames / 2) return;
  // Nor one its speech has just left: the widened source outlasts the echo, and the fading end of
  // a phrase, widened, is louder than its echo was; a window over that gap set the gain 15 dB
  // low at every pause, and it rises only slowly.
  if (std::any_of(echo_source_.end() - (kSpreadBeforeFrames + kSpreadAfterFrames), echo_source_.end(),
                  [&](double source) { return source <= speaking; }))
    return;
  const double ratio_db = 10.0 * std::log10(std::max(heard, 1e-20) / far);
  if (ratio_db < path_gain_db_) {
    // Fast only while the envelopes do not agree at all (no echo path): where they agree, a gap in
    // the echo (a device that stalled a moment) is not taken for a headset.
    const double fall = echo_evident ? kGainFallDbPerFrame
                                     : std::clamp(0.1 * (path_gain_db_ - ratio_db), kGainFallDbPerFrame, kGainFastFallDbPerFrame);
    path_gain_db_ = std::max({ratio_db, path_gain_db_ - fall, kMinGainDb});
  } else if (echo_evident) {
    path_gain_db_ = std::min({ratio_db, path_gain_db_ + kGainRiseDbPerFrame, kMaxGainDb});
  }
}

void ResidualEchoGate::observe(double far_energy_now, double heard_energy, std::optional<double> lag_frames,
                               double agreement) {
  applied_before_ = applied_;
  applied_ = false;
  far_.push_back(far_energy_now);
  if (far_energy_now > kFarActive) {
    ++far_frames_;
    agreeing_frames_ = agreement > kCloseAgreement ? agreeing_frames_ + 1 : 0;
    frames_since_evident_ = agreeing_frames_ >= kAgreeingFrames ? 0 : frames_since_evident_ + 1;
  }
  // Where the echo now heard may have come from: at the lag, widened by the reverberation and the
  // estimate's error; anywhere in reach while the lag is not known.
  const auto newest = static_cast<std::ptrdiff_t>(far_.size()) - 1;
  std::ptrdiff_t from = 0, to = kMaxLagFrames;
  if (lag_frames) {
    from = std::lround(*lag_frames) - kSpreadBeforeFrames;
    to = std::lround(*lag_frames) + kSpreadAfterFrames;
  }
  double source = 0.0;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(from, 0); lag <= std::min(to, newest); ++lag)
    source = std::max(source, far_[static_cast<std::size_t>(newest - lag)]);
  echo_source_.push_back(source);
  heard_.push_back(heard_energy);
  if (far_.size() > kKeptFrames) {
    far_.pop_front();
    echo_source_.pop_front();
    heard_.pop_front();
  }
  // The gain relates the microphone to that same measure of the far end, so the prediction is
  // neither high nor low on average.
  learn_path_gain(agreement > EchoDelayEstimator::kMinCorrelation);
  predicted_ = std::max(source * std::pow(10.0, path_gain_db_ / 10.0), predicted_ * kDecayPerFrame);
}

void ResidualEchoGate::apply(std::span<float> cancelled) {
  if (!applied_before_) last_gain_ = 1.0;  // the frames between passed untouched
  applied_ = true;
  // What the frame holds beyond the predicted echo is kept; a frame with nothing beyond it is
  // lowered to the floor.
  const double energy = mean_square(cancelled);
  const double kept = energy > 0.0 ? (energy - kUserOverEcho * predicted_) / energy : 1.0;
  const double gain = std::sqrt(std::clamp(kept, kFloorGain * kFloorGain, 1.0));
  // From the last frame's gain to this one's across the frame, so no step clicks.
  const auto n = static_cast<double>(cancelled.size());
  for (std::size_t i = 0; i < cancelled.size(); ++i)
    cancelled[i] *= static_cast<float>(last_gain_ + (gain - last_gain_) * (static_cast<double>(i) + 1.0) / n);
  last_gain_ = gain;
}

}  // namespace meeting_capture::detail
