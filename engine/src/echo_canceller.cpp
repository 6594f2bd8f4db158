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
// A chunk more than this far from where its stream's sample clock expects it starts a new run
// (a device that restarted, lost buffers); below it, arrival jitter.
constexpr std::int64_t kReanchorSamples = 1600;
// Until the delay is known: a laptop's speakers, a few centimetres and one device buffer away.
constexpr int kDefaultDelayMs = 40;
constexpr int kDelayMarginMs = 20;
constexpr int kDelayTolerance = 40;
constexpr float kDither = 1e-4f;  // -80 dBFS

}  // namespace

Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create() {
  webrtc::Config config;
  // The long filter for laptop speakers and rooms; the delay comes from our own estimate.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
  if (!processing) return std::unexpected(CaptureError::audio_device("echo canceller: could not be created"));
  const webrtc::ProcessingConfig formats = {{webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1),
                                             webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1)}};
  if (processing->Initialize(formats) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      processing->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError)
    return std::unexpected(CaptureError::audio_device("echo canceller: could not be set up"));
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(std::move(processing)));
}

EchoCanceller::EchoCanceller(std::unique_ptr<webrtc::AudioProcessing> processing)
    : processing_(std::move(processing)), stated_delay_ms_(kDefaultDelayMs - kDelayMarginMs) {}
EchoCanceller::~EchoCanceller() = default;

std::int64_t EchoCanceller::place(std::int64_t& next, const AudioChunk& chunk) {
  const auto stamped = static_cast<std::int64_t>(chunk.timestamp_ms) * (kRate / 1000);
  if (next < 0 || chunk.resumed || std::abs(stamped - next) > kReanchorSamples) next = stamped;
  const std::int64_t position = next;
  next += static_cast<std::int64_t>(chunk.samples.size());
  return position;
}

void EchoCanceller::add_reference(const AudioChunk& chunk, CaptureClock::time_point now) {
  reference_heard_ = now;
  const std::int64_t position = place(reference_next_, chunk);
  if (reference_.empty()) reference_start_ = position;
  const std::int64_t end = reference_start_ + static_cast<std::int64_t>(reference_.size());
  if (position > end) reference_.insert(reference_.end(), static_cast<std::size_t>(position - end), 0.0f);
  if (position < end) reference_.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, position - reference_start_)));
  reference_.insert(reference_.end(), chunk.samples.begin(), chunk.samples.end());
  // A microphone that has stopped delivering must not make the reference pile up.
  if (reference_.size() > kMaxHeldSamples) {
    const std::size_t excess = reference_.size() - kMaxHeldSamples;
    reference_.erase(reference_.begin(), reference_.begin() + static_cast<std::ptrdiff_t>(excess));
    reference_start_ += static_cast<std::int64_t>(excess);
  }
}

std::vector<AudioChunk> EchoCanceller::process_near(AudioChunk chunk, CaptureClock::time_point now) {
  const std::int64_t position = place(near_next_, chunk);
  near_pieces_.push_back({position, chunk.samples.size()});
  near_.insert(near_.end(), chunk.samples.begin(), chunk.samples.end());
  pending_chunks_.push_back({chunk.timestamp_ms, chunk.samples.size(), chunk.resumed});
  return release(now);
}

std::vector<AudioChunk> EchoCanceller::release(CaptureClock::time_point now) {
  const bool live = reference_heard_ && now - *reference_heard_ < kReferenceQuiet;
  return drain(live, false);
}

std::vector<AudioChunk> EchoCanceller::flush() { return drain(false, true); }

void EchoCanceller::feed_reference_until(std::int64_t position) {
  std::array<float, kFrame> frame{};
  while (reference_fed_ < position) {
    // Whatever the buffer holds for this frame's time; silence where it holds nothing.
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::int64_t at = reference_fed_ + static_cast<std::int64_t>(i) - reference_start_;
      frame[i] = at >= 0 && at < static_cast<std::int64_t>(reference_.size()) ? reference_[static_cast<std::size_t>(at)] : 0.0f;
    }
    reference_fed_ += kFrame;
    if (std::ranges::any_of(frame, [](float x) { return std::abs(x) >= kSilentPeak; })) reference_last_sound_ = reference_fed_;
    const std::int64_t used = std::clamp<std::int64_t>(reference_fed_ - reference_start_, 0, static_cast<std::int64_t>(reference_.size()));
    reference_.erase(reference_.begin(), reference_.begin() + used);
    reference_start_ += used;
    last_reference_ = frame;
    // While the speakers have been silent for longer than an echo lasts, the canceller rests.
    if (!echo_possible(reference_fed_)) continue;
    float* channel = frame.data();
    processing_->ProcessReverseStream(&channel, webrtc::StreamConfig(kRate, 1), webrtc::StreamConfig(kRate, 1), &channel);
  }
}

bool EchoCanceller::echo_possible(std::int64_t position) const {
  return reference_last_sound_ >= 0 && position - reference_last_sound_ < kEchoTail;
}

std::array<float, EchoCanceller::kFrame> EchoCanceller::cancel(const std::array<float, kFrame>& frame) {
  delay_.add(last_reference_.data(), frame.data(), kFrame);
  // The filter reaches from a little before the stated delay to about 100 ms after it. Every
  // change makes it learn anew, so the stated delay moves only when the echo leaves that reach.
  if (const auto estimate = delay_.delay_ms()) {
    const int wanted = std::max(0, *estimate - kDelayMarginMs);
    if (std::abs(wanted - stated_delay_ms_) > kDelayTolerance) stated_delay_ms_ = wanted;
  }
  processing_->set_stream_delay_ms(stated_delay_ms_);
  std::array<float, kFrame> cancelled = frame;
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

std::array<float, EchoCanceller::kFrame> EchoCanceller::no_louder_than(const std::array<float, kFrame>& heard,
                                                                        std::array<float, kFrame> cancelled) {
  // Removing an echo takes energy away; more energy than the microphone heard is the canceller's
  // own (its dither, its comfort noise, a filter that has not converged yet), and a digitally
  // silent microphone stays exactly silent.
  const auto energy = [](const std::array<float, kFrame>& x) {
    double sum = 0.0;
    for (const float sample : x) sum += static_cast<double>(sample) * sample;
    return sum;
  };
  const double heard_energy = energy(heard);
  const double cancelled_energy = energy(cancelled);
  if (cancelled_energy <= heard_energy) return cancelled;
  const auto scale = static_cast<float>(std::sqrt(heard_energy / cancelled_energy));
  for (float& sample : cancelled) sample *= scale;
  return cancelled;
}

std::vector<AudioChunk> EchoCanceller::drain(bool reference_live, bool final) {
  std::array<float, kFrame> frame{};
  while (near_.size() >= kFrame || (final && !near_.empty())) {
    const std::int64_t position = near_pieces_.front().position;
    const std::int64_t frame_end = position + static_cast<std::int64_t>(kFrame);
    const std::int64_t reference_end = reference_start_ + static_cast<std::int64_t>(reference_.size());
    // Wait for the reference of this frame's time while it still comes.
    if (reference_live && reference_end < frame_end && near_.size() < kMaxHeldSamples) break;
    if (reference_fed_ < 0 || std::abs(reference_fed_ - position) > kReanchorSamples) reference_fed_ = position;
    feed_reference_until(frame_end);

    const std::size_t length = std::min(kFrame, near_.size());
    std::copy_n(near_.begin(), length, frame.begin());
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(length), frame.end(), 0.0f);
    near_.erase(near_.begin(), near_.begin() + static_cast<std::ptrdiff_t>(length));
    for (std::size_t taken = length; taken > 0;) {
      auto& piece = near_pieces_.front();
      const std::size_t step = std::min(taken, piece.length);
      piece.position += static_cast<std::int64_t>(step);
      piece.length -= step;
      taken -= step;
      if (piece.length == 0) near_pieces_.pop_front();
    }
    const auto result = echo_possible(frame_end) ? no_louder_than(frame, cancel(frame)) : frame;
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
