#include "echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace meeting_capture::detail {
namespace {

constexpr int kRate = 16000;
// The echo is lined up this far after its fed reference: the start of its path and the first
// reflections lie inside the canceller's filter, whose start the stated delay of 0 puts there.
constexpr double kMargin = 20 * 16;
// Until the delay is known: a laptop's speakers, a few centimetres and one device buffer away.
constexpr double kDefaultDelay = 40 * 16;
// The reference follows a drifting echo smoothly, at most 2 ms per second, so the filter keeps
// what it learnt; a path this far from the one followed (or any new one while the canceller is
// still learning) is taken at once.
constexpr double kSlewPerFrame = 2.0 * 16 / 100;
constexpr double kJump = 60 * 16;
constexpr double kLearningJump = 10 * 16;
constexpr std::size_t kLearningFrames = 200;  // 2 s of sound from the speakers
// The followed reference position moves towards the clocks' at most 0.5 ms per second, or jumps
// there when it is further off than a device's break.
constexpr double kClockSlewPerFrame = 0.5 * 16 / 100;
constexpr double kClockJump = 100 * 16;
// Reference kept behind the microphone's time: the longest path followed, and a little.
constexpr double kKeptBehind = 500 * 16;
constexpr float kDither = 1e-4f;  // -80 dBFS

}  // namespace

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create() {
  webrtc::Config config;
  // The normal filter (48 ms from where the echo begins): the delay is lined up by us, and the gate
  // takes what is left of a longer room tail. The extended filter (128 ms) removed no more echo,
  // kept less of the user's voice in double talk and took twice the CPU. Low suppression for the
  // same reason: WebRTC's own suppressor takes the user's voice with the echo where both talk,
  // and the gate behind it removes the residual as well.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
  if (!processing) return std::unexpected(CaptureError::audio_device("echo canceller: could not be created"));
  const webrtc::ProcessingConfig formats = {{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                             webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  if (processing->Initialize(formats) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
          webrtc::AudioProcessing::kNoError)
    return std::unexpected(CaptureError::audio_device("echo canceller: could not be set up"));
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(processing)));
}

EchoCanceller::EchoCanceller(std::unique_ptr<webrtc::AudioProcessing> processing)
    : processing_(std::move(processing)), shift_(kMargin - kDefaultDelay) {}
EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::add_reference(const AudioChunk& chunk, CaptureClock::time_point now) {
  reference_heard_ = now;
  reference_clock_.add(chunk.timestamp_ms, chunk.samples.size(), chunk.resumed);
  reference_.insert(reference_.end(), chunk.samples.begin(), chunk.samples.end());
  // A microphone that has stopped delivering must not make the reference pile up.
  if (reference_.size() > kMaxHeldSamples) {
    const std::size_t excess = reference_.size() - kMaxHeldSamples;
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(excess));
    reference_start_ += static_cast<std::int64_t>(excess);
  }
}

std::vector<AudioChunk> EchoCanceller::process_near(AudioChunk chunk, CaptureClock::time_point now) {
  near_clock_.add(chunk.timestamp_ms, chunk.samples.size(), chunk.resumed);
  near_.insert(near_.end(), chunk.samples.begin(), chunk.samples.end());
  pending_chunks_.push_back({chunk.timestamp_ms, chunk.samples.size(), chunk.resumed});
  return release(now);
}

std::vector<AudioChunk> EchoCanceller::release(CaptureClock::time_point now) {
  const bool live = reference_heard_ && now - *reference_heard_ < kReferenceQuiet;
  return drain(live, false);
}

std::vector<AudioChunk> EchoCanceller::flush() { return drain(false, true); }

double EchoCanceller::reference_index(std::int64_t near_index) const {
  return reference_clock_.index_at(near_clock_.time_of(static_cast<double>(near_index)));
}

EchoCanceller::Frame EchoCanceller::read_reference(double index, double step) const {
  // The samples the frame spans (and one either side for the interpolation), copied out of the
  // deque once: zero where the reference has none.
  const auto first = static_cast<std::int64_t>(std::floor(index)) - 1;
  std::array<float, kFrame + kSpanSlack> span{};
  const auto held_from = std::max(first, reference_start_);
  const auto held_to = std::min(first + static_cast<std::int64_t>(span.size()),
                                reference_start_ + static_cast<std::int64_t>(reference_.size()));
  if (held_from < held_to)
    std::copy(reference_.begin() + (held_from - reference_start_), reference_.begin() + (held_to - reference_start_),
              span.begin() + (held_from - first));
  Frame frame;
  const double origin = index - static_cast<double>(first);
  for (std::size_t i = 0; i < kFrame; ++i) {
    // Catmull-Rom between the two samples around the position: exact on a sample.
    const double x = origin + static_cast<double>(i) * step;
    const auto k = std::min(static_cast<std::size_t>(x), span.size() - 3);
    const auto f = static_cast<float>(x - static_cast<double>(k));
    const float ym1 = span[k - 1], y0 = span[k], y1 = span[k + 1], y2 = span[k + 2];
    const float c1 = 0.5f * (y1 - ym1), c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2,
                c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
    frame[i] = ((c3 * f + c2) * f + c1) * f + y0;
  }
  return frame;
}

double EchoCanceller::followed_reference() const {
  const double target = reference_index(near_next_);
  if (!reference_at_ || std::abs(target - *reference_at_) > kClockJump) return target;
  return *reference_at_ + std::clamp(target - *reference_at_, -kClockSlewPerFrame, kClockSlewPerFrame);
}

void EchoCanceller::follow_delay() {
  const auto estimate = delay_.delay_ms();
  if (!estimate) return;
  // The estimate is measured against the reference read kLookAhead ahead.
  const double delay = *estimate * 16.0 - static_cast<double>(kLookAhead);
  const double target = std::min(kMargin - delay, static_cast<double>(kLookAhead));
  const double error = target - shift_;
  const bool learning = far_speech_frames_ < kLearningFrames;
  if (std::abs(error) > (learning ? kLearningJump : kJump))
    shift_ = target;
  else
    shift_ += std::clamp(error, -kSlewPerFrame, kSlewPerFrame);
}

bool EchoCanceller::echo_possible(std::int64_t position) const {
  return last_sound_ >= 0 && position - last_sound_ < kEchoTail;
}

EchoCanceller::Frame EchoCanceller::cancel(const Frame& frame, const Frame& reference) {
  Frame far = reference;
  float* far_channel = far.data();
  processing_->ProcessReverseStream(&far_channel, webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                    &far_channel);
  processing_->set_stream_delay_ms(0);
  Frame cancelled = frame;
  // A hair of noise: on a perfectly cancelled digital echo the suppressor divides zero by zero.
  for (float& sample : cancelled) {
    dither_state_ = dither_state_ * 1664525u + 1013904223u;
    sample += kDither * (static_cast<float>(dither_state_ >> 8) / 8388608.0f - 1.0f);
  }
  float* channel = cancelled.data();
  processing_->ProcessStream(&channel, webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1), &channel);
  // Should it fail that way after all, its state is spoilt for good: it starts afresh, and the
  // frame goes on as it came.
  if (!std::ranges::all_of(cancelled, [](float x) { return std::isfinite(x); })) {
    std::fprintf(stderr, "[pipeline] echo canceller gave invalid samples; it starts afresh\n");
    processing_->Initialize();
    return frame;
  }
  return cancelled;
}

EchoCanceller::Frame EchoCanceller::no_louder_than(const Frame& heard, Frame cancelled) {
  // Removing an echo takes energy away; more energy than the microphone heard is the canceller's
  // own (its dither, its comfort noise, a filter that has not converged yet), and a digitally
  // silent microphone stays exactly silent.
  const double heard_energy = mean_square(heard);
  const double cancelled_energy = mean_square(cancelled);
  if (cancelled_energy <= heard_energy) return cancelled;
  const auto scale = static_cast<float>(std::sqrt(heard_energy / cancelled_energy));
  for (float& sample : cancelled) sample *= scale;
  return cancelled;
}

std::optional<EchoCanceller::FrameReference> EchoCanceller::take_reference(const Frame& heard, std::size_t length,
                                                                           bool reference_live) {
  // Reference samples per microphone sample: the two devices' rates on the capture's clock.
  const double step = near_clock_.period() / reference_clock_.period();
  const double at = followed_reference();
  const double ahead = at + static_cast<double>(kLookAhead) * step;
  const std::int64_t reference_end = reference_start_ + static_cast<std::int64_t>(reference_.size());
  // Wait for the reference of this frame's time, and a little beyond, while it still comes.
  if (reference_live && static_cast<double>(reference_end) < ahead + static_cast<double>(kFrame) * step + 3.0 &&
      near_.size() < kMaxHeldSamples)
    return std::nullopt;
  reference_at_ = at;
  const Frame look = read_reference(ahead, step);
  if (std::ranges::any_of(look, [](float x) { return std::abs(x) >= kSilentPeak; })) {
    last_sound_ = near_next_ + static_cast<std::int64_t>(kFrame);
    ++far_speech_frames_;
  }
  delay_.add(look.data(), heard.data(), kFrame);
  follow_delay();
  FrameReference reference{read_reference(*reference_at_ + shift_, step), mean_square(look)};
  *reference_at_ += static_cast<double>(length) * step;
  const auto keep_from = static_cast<std::int64_t>(std::floor(*reference_at_ - kKeptBehind));
  if (keep_from > reference_start_) {
    const auto drop = std::min<std::int64_t>(keep_from - reference_start_, static_cast<std::int64_t>(reference_.size()));
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(drop));
    reference_start_ += drop;
  }
  return reference;
}

std::vector<AudioChunk> EchoCanceller::drain(bool reference_live, bool final) {
  Frame frame{};
  while (near_.size() >= kFrame || (final && !near_.empty())) {
    const std::size_t length = std::min(kFrame, near_.size());
    std::copy_n(near_.begin(), length, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(length), frame.end(), 0.0f);
    std::optional<FrameReference> reference;
    if (reference_clock_.started()) {
      reference = take_reference(frame, length, reference_live);
      if (!reference) break;
    }
    near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(length));
    near_next_ += static_cast<std::int64_t>(length);
    Frame result = frame;
    if (reference) {
      const auto lag = delay_.delay_ms();
      gate_.observe(reference->far_energy, mean_square(frame), lag ? std::optional<double>(*lag / 10.0) : std::nullopt,
                    delay_.agreement());
      if (echo_possible(near_next_) && gate_.echo_heard()) {
        result = no_louder_than(frame, cancel(frame, reference->fed));
        gate_.apply(result);
      }
    }
    processed_.insert(processed_.end(), result.begin(), result.begin() + static_cast<std::ptrdiff_t>(length));
  }

  std::vector<AudioChunk> out;
  while (!pending_chunks_.empty() && processed_.size() >= pending_chunks_.front().length) {
    const auto [timestamp, length, resumed] = pending_chunks_.front();
    pending_chunks_.pop_front();
    AudioChunk chunk{std::vector<float>(processed_.begin(), processed_.begin() + static_cast<std::ptrdiff_t>(length)),
                     timestamp, Channel::Me, resumed};
    processed_.erase(processed_.begin(), processed_.begin() + static_cast<std::ptrdiff_t>(length));
    out.push_back(std::move(chunk));
  }
  return out;
}

}  // namespace meeting_capture::detail
