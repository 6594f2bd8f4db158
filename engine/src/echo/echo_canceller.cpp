#include "echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <mutex>
#include <shared_mutex>

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace meeting_capture::detail {
namespace {

// The echo is lined up this far after its fed reference: the start of its path and the first
// reflections lie inside the canceller's filter, whose start the stated delay of 0 puts there.
constexpr double kMarginSamples = samples_from_ms(20);
// Until the delay is known: a laptop's speakers, a few centimetres and one device buffer away.
constexpr double kDefaultDelaySamples = samples_from_ms(40);
// The read position follows a drifting echo smoothly, at most 2 ms per second, so the filter
// keeps what it learnt; a path this far from the one followed (or any new one while the canceller
// is still learning) is taken at once. Held by the drifting rows of the echo scenes (1 ms/s) and
// the live test's path found within the first sentence.
constexpr double kDelaySlewSamplesPerFrame = samples_from_ms(2.0) / 100;
constexpr double kDelayJumpSamples = samples_from_ms(60);
constexpr double kLearningJumpSamples = samples_from_ms(10);
constexpr std::size_t kLearningFrames = frames_in_ms(2000);  // of sound from the speakers
// The followed reference position moves towards the clocks' at most 0.5 ms per second (two
// devices tens of ppm apart drift by a few hundredths of that), or jumps there when it is further
// off than a device's break.
constexpr double kClockSlewSamplesPerFrame = samples_from_ms(0.5) / 100;
constexpr double kClockJumpSamples = samples_from_ms(100);
// Reference kept behind the microphone's time: the longest path followed, and a little.
constexpr double kKeptBehindSamples = samples_from_ms(500);
constexpr float kDither = 1e-4f;  // -80 dBFS
// Samples past a frame read ahead that its interpolation touches: Catmull-Rom's two neighbours
// and the rounding of the position.
constexpr double kInterpolationReachSamples = 3.0;

// WebRTC's canceller points process-wide functions at its plain C code and then at its SSE2 code
// whenever one is created; the two round differently. A canceller is created only while no other
// processes a frame, or two captures in one process would not give what each gives alone.
std::shared_mutex& webrtc_globals() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create(Params params) {
  webrtc::Config config;
  // The normal filter (48 ms from where the echo begins): the delay is lined up by us, and the gate
  // takes what is left of a longer room tail. The extended filter (128 ms) removed no more echo,
  // kept less of the user's voice in double talk and took twice the CPU. Low suppression for the
  // same reason: WebRTC's own suppressor takes the user's voice with the echo where both talk,
  // and the gate behind it removes the residual as well.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(false));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  std::unique_lock creating(webrtc_globals());
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
  if (!processing) return std::unexpected(CaptureError::audio_device("echo canceller: could not be created"));
  const webrtc::ProcessingConfig formats = {{webrtc::StreamConfig(kSampleRate, 1), webrtc::StreamConfig(kSampleRate, 1),
                                             webrtc::StreamConfig(kSampleRate, 1), webrtc::StreamConfig(kSampleRate, 1)}};
  if (processing->Initialize(formats) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
          webrtc::AudioProcessing::kNoError)
    return std::unexpected(CaptureError::audio_device("echo canceller: could not be set up"));
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(processing), params));
}


EchoCanceller::EchoCanceller(std::unique_ptr<webrtc::AudioProcessing> processing, Params params)
    : processing_(std::move(processing)), params_(params), shift_(kMarginSamples - kDefaultDelaySamples) {}
EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::add_reference(const AudioChunk& chunk, CaptureClock::time_point now) {
  reference_heard_ = now;
  reference_clock_.arrive(chunk.timestamp_ms, chunk.samples.size(), chunk.resumed);
  reference_arrivals_.push_back(chunk);
  reference_arrived_samples_ += static_cast<std::int64_t>(chunk.samples.size());
  // A microphone that has stopped delivering must not make the reference pile up.
  while (static_cast<std::int64_t>(reference_.size()) + reference_arrived_samples_ > kMaxHeldSamples &&
         reference_clock_.pending())
    place_reference();
  if (const auto size = static_cast<std::int64_t>(reference_.size()); size > kMaxHeldSamples) {
    reference_.erase(reference_.begin(), reference_.begin() + (size - kMaxHeldSamples));
    reference_start_ += size - kMaxHeldSamples;
  }
}

std::vector<AudioChunk> EchoCanceller::process_near(AudioChunk chunk, CaptureClock::time_point now) {
  near_clock_.arrive(chunk.timestamp_ms, chunk.samples.size(), chunk.resumed);
  pending_chunks_.push_back({chunk.timestamp_ms, chunk.samples.size(), chunk.resumed});
  near_arrived_samples_ += static_cast<std::int64_t>(chunk.samples.size());
  near_arrivals_.push_back(std::move(chunk));
  return drain(now, false);
}

std::vector<AudioChunk> EchoCanceller::release(CaptureClock::time_point now) { return drain(now, false); }

std::vector<AudioChunk> EchoCanceller::flush() { return drain(std::nullopt, true); }

void EchoCanceller::place_near() {
  const auto silence = near_clock_.place_next();
  auto chunk = std::move(near_arrivals_.front());
  near_arrivals_.pop_front();
  near_arrived_samples_ -= static_cast<std::int64_t>(chunk.samples.size());
  if (silence > 0) near_silences_.push_back({near_next_ + static_cast<std::int64_t>(near_.size()), silence});
  near_.insert(near_.end(), chunk.samples.begin(), chunk.samples.end());
}

void EchoCanceller::place_reference() {
  const auto silence = reference_clock_.place_next();
  const auto& chunk = reference_arrivals_.front();
  reference_.insert(reference_.end(), static_cast<std::size_t>(silence), 0.0f);
  reference_.insert(reference_.end(), chunk.samples.begin(), chunk.samples.end());
  reference_arrived_samples_ -= static_cast<std::int64_t>(chunk.samples.size());
  reference_arrivals_.pop_front();
}

double EchoCanceller::reference_line_now() const {
  return reference_clock_.line_at(near_clock_.time_of(near_line_));
}

double EchoCanceller::followed_reference() const {
  const double target = reference_line_now();
  if (!reference_at_ || std::abs(target - *reference_at_) > kClockJumpSamples) return target;
  return *reference_at_ + std::clamp(target - *reference_at_, -kClockSlewSamplesPerFrame, kClockSlewSamplesPerFrame);
}

bool EchoCanceller::reference_arrived(std::size_t length) {
  for (;;) {
    if (reference_clock_.started()) {
      // Reference samples per microphone sample: the two devices' rates on the capture's clock.
      const double step = near_clock_.period() / reference_clock_.period();
      const double ahead = followed_reference() + kLookAheadSamples * step;
      const double needed = ahead + static_cast<double>(length) * step + kInterpolationReachSamples;
      if (static_cast<double>(reference_start_ + static_cast<std::int64_t>(reference_.size())) >= needed) return true;
    }
    if (!reference_clock_.pending()) return false;
    place_reference();
  }
}

bool EchoCanceller::stop_waiting(std::optional<CaptureClock::time_point> now, bool final) const {
  if (final || static_cast<std::int64_t>(near_.size()) + near_arrived_samples_ >= kMaxHeldSamples) return true;
  return params_.reference_quiet_after && now &&
         (!reference_heard_ || *now - *reference_heard_ >= *params_.reference_quiet_after);
}

EchoCanceller::Frame EchoCanceller::read_reference(double line, double step) const {
  // The samples the frame spans (and one either side for the interpolation), copied out of the
  // deque once: zero where the reference has none.
  const auto first = static_cast<std::int64_t>(std::floor(line)) - 1;
  std::array<float, kFrameSamples + kSpanSlack> span{};
  const auto held_from = std::max(first, reference_start_);
  const auto held_to = std::min(first + static_cast<std::int64_t>(span.size()),
                                reference_start_ + static_cast<std::int64_t>(reference_.size()));
  if (held_from < held_to)
    std::copy(reference_.begin() + (held_from - reference_start_), reference_.begin() + (held_to - reference_start_),
              span.begin() + (held_from - first));
  Frame frame;
  const double origin = line - static_cast<double>(first);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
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

void EchoCanceller::follow_delay() {
  const auto estimate_ms = delay_.delay_ms();
  if (!estimate_ms) return;
  const double lag_behind_reference_at = samples_from_ms(*estimate_ms) - kLookAheadSamples;
  const double target = std::min(kMarginSamples - lag_behind_reference_at, kLookAheadSamples);
  const double error = target - shift_;
  const bool learning = far_speech_frames_ < kLearningFrames;
  if (std::abs(error) > (learning ? kLearningJumpSamples : kDelayJumpSamples))
    shift_ = target;
  else
    shift_ += std::clamp(error, -kDelaySlewSamplesPerFrame, kDelaySlewSamplesPerFrame);
}

bool EchoCanceller::echo_possible(double near_line) const {
  return last_sound_ >= 0.0 && near_line - last_sound_ < kEchoTailSamples;
}

EchoCanceller::Frame EchoCanceller::cancel(const Frame& frame, const Frame& reference) {
  Frame far = reference;
  Frame cancelled = frame;
  // A hair of noise: on a perfectly cancelled digital echo the suppressor divides zero by zero.
  for (float& sample : cancelled) {
    dither_state_ = dither_state_ * 1664525u + 1013904223u;
    sample += kDither * (static_cast<float>(dither_state_ >> 8) / 8388608.0f - 1.0f);
  }
  {
    std::shared_lock running(webrtc_globals());
    float* far_channel = far.data();
    processing_->ProcessReverseStream(&far_channel, webrtc::StreamConfig(kSampleRate, 1),
                                      webrtc::StreamConfig(kSampleRate, 1), &far_channel);
    processing_->set_stream_delay_ms(0);
    float* channel = cancelled.data();
    processing_->ProcessStream(&channel, webrtc::StreamConfig(kSampleRate, 1), webrtc::StreamConfig(kSampleRate, 1),
                               &channel);
  }
  // Should it fail that way after all, its state is spoilt for good: it starts afresh, and the
  // frame goes on as it came.
  if (!std::ranges::all_of(cancelled, [](float x) { return std::isfinite(x); })) {
    std::fprintf(stderr, "[pipeline] echo canceller gave invalid samples; it starts afresh\n");
    std::unique_lock starting_afresh(webrtc_globals());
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

EchoCanceller::FrameReference EchoCanceller::take_reference(const Frame& heard, std::size_t length) {
  const double step = near_clock_.period() / reference_clock_.period();
  reference_at_ = followed_reference();
  const Frame look = read_reference(*reference_at_ + kLookAheadSamples * step, step);
  if (std::ranges::any_of(look, [](float x) { return std::abs(x) >= kSilentPeak; })) {
    last_sound_ = near_line_ + static_cast<double>(kFrameSamples);
    ++far_speech_frames_;
  }
  delay_.add(look.data(), heard.data(), kFrameSamples);
  follow_delay();
  FrameReference reference{read_reference(*reference_at_ + shift_, step), mean_square(look)};
  *reference_at_ += static_cast<double>(length) * step;
  const auto keep_from = static_cast<std::int64_t>(std::floor(*reference_at_ - kKeptBehindSamples));
  if (keep_from > reference_start_) {
    const auto drop = std::min<std::int64_t>(keep_from - reference_start_, static_cast<std::int64_t>(reference_.size()));
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(drop));
    reference_start_ += drop;
  }
  return reference;
}

void EchoCanceller::learn_afresh() {
  for (const auto& held : undecided_) emit(held.heard, held.length);
  undecided_.clear();
  delay_ = EchoDelayEstimator{};
  gate_ = ResidualEchoGate{};
  shift_ = kMarginSamples - kDefaultDelaySamples;
  far_speech_frames_ = 0;
  last_sound_ = -1.0;
  echo_found_ = false;
  std::unique_lock starting_afresh(webrtc_globals());
  processing_->Initialize();
}

void EchoCanceller::emit(const Frame& frame, std::size_t length) {
  processed_.insert(processed_.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
}

void EchoCanceller::decide(const Frame& heard, const Frame& result, bool touched, std::size_t length) {
  if (!echo_found_ && delay_.found()) {
    echo_found_ = true;
    for (const auto& held : undecided_) emit(held.cancelled, held.length);
    undecided_.clear();
  }
  if (echo_found_) {
    emit(result, length);
    return;
  }
  // Not found yet: while the far end has sounded for less than the decision's span, what the
  // canceller touched waits for it; after that, until it is found, the microphone goes out as heard.
  if (touched && far_speech_frames_ < kDecisionFrames) {
    undecided_.push_back({heard, result, length});
    if (undecided_.size() > kDecisionFrames) {
      emit(undecided_.front().heard, undecided_.front().length);
      undecided_.pop_front();
    }
    return;
  }
  for (const auto& held : undecided_) emit(held.heard, held.length);
  undecided_.clear();
  emit(heard, length);
}

std::vector<AudioChunk> EchoCanceller::drain(std::optional<CaptureClock::time_point> now, bool final) {
  Frame frame{};
  for (;;) {
    while (near_.size() < kFrameSamples && near_clock_.pending()) place_near();
    if (near_.empty() || (near_.size() < kFrameSamples && !final)) break;
    const std::size_t length = std::min(kFrameSamples, near_.size());
    while (!near_silences_.empty() && near_silences_.front().before <= near_next_) {
      near_line_ += static_cast<double>(near_silences_.front().samples);
      near_silences_.pop_front();
    }
    if (!reference_arrived(length) && !stop_waiting(now, final)) break;
    std::copy_n(near_.begin(), length, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(length), frame.end(), 0.0f);
    near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(length));
    near_next_ += static_cast<std::int64_t>(length);
    Frame result = frame;
    bool touched = false;
    if (reference_clock_.started()) {
      // Another device on either side (or the same after a break): the echo path it had is gone.
      const std::pair runs{near_clock_.run(), reference_clock_.run()};
      if (runs_seen_ && *runs_seen_ != runs) learn_afresh();
      runs_seen_ = runs;
      const auto reference = take_reference(frame, length);
      const auto lag_ms = delay_.delay_ms();
      gate_.observe(reference.far_energy, mean_square(frame),
                    lag_ms ? std::optional<double>(frames_from_ms(*lag_ms)) : std::nullopt, delay_.agreement());
      touched = echo_possible(near_line_ + static_cast<double>(length)) && gate_.echo_heard();
      if (touched) {
        result = no_louder_than(frame, cancel(frame, reference.fed));
        gate_.apply(result);
      }
    }
    near_line_ += static_cast<double>(length);
    decide(frame, result, touched, length);
  }
  if (final) {
    for (const auto& held : undecided_) emit(held.heard, held.length);
    undecided_.clear();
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
