// Acoustic echo cancellation for the microphone: what the loudspeakers play (the "others"
// channel) is removed from what the microphone hears, with WebRTC's audio processing module
// (echo cancellation only: no gain control, no noise suppression, no high-pass).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "echo_delay_estimator.h"
#include "residual_echo_gate.h"
#include "stream_clock.h"
#include "meeting_capture/types.h"

namespace webrtc {
class AudioProcessing;
}

namespace meeting_capture::detail {

class EchoCanceller {
 public:
  // Near-end audio waits at most this long (of audio) for its reference, and the reference is
  // kept at most this far ahead of the near end.
  static constexpr std::uint64_t kMaxHeldSamples = 10 * 16000;
  // A reference that has sent nothing for this long is taken as silent.
  static constexpr auto kReferenceQuiet = std::chrono::milliseconds(1000);
  // How far the reference is read ahead of the microphone: an echo may come this much "early" on
  // the time line (a microphone whose buffers are stamped late, a clock that drifted) and still be
  // cancelled. The microphone waits this long for its reference.
  static constexpr std::int64_t kLookAhead = 150 * 16;
  // Below this peak a reference frame is silence; a microphone frame more than kEchoTail after
  // the last reference frame above it passes through untouched (a headset user loses nothing,
  // not even the canceller's rounding).
  static constexpr float kSilentPeak = 1e-4f;
  static constexpr std::int64_t kEchoTail = 16000 + kLookAhead;

  static Result<std::unique_ptr<EchoCanceller>> create();
  ~EchoCanceller();

  // The far end: a chunk of the "others" channel.
  void add_reference(const AudioChunk& chunk, CaptureClock::time_point now);
  // The near end: a chunk of the "me" channel. Returns the microphone's chunks whose echo has
  // been removed, in order, with their own time stamps and lengths; a chunk comes out once the
  // reference for its time has arrived (or has gone quiet).
  std::vector<AudioChunk> process_near(AudioChunk chunk, CaptureClock::time_point now);
  // What the quiet reference no longer holds back.
  std::vector<AudioChunk> release(CaptureClock::time_point now);
  // The end of the capture: everything held, processed.
  std::vector<AudioChunk> flush();

 private:
  explicit EchoCanceller(std::unique_ptr<webrtc::AudioProcessing> processing);

  static constexpr std::size_t kFrame = 160;  // 10 ms at 16 kHz, the unit the canceller works in
  using Frame = std::array<float, kFrame>;
  // Reference samples beyond a frame that one interpolated frame may touch: the interpolation's
  // neighbours and the devices' rate ratio (each StreamClock keeps its rate within 0.5 %).
  static constexpr std::size_t kSpanSlack = 8;

  // The reference for one microphone frame.
  struct FrameReference {
    Frame fed;          // for the canceller, lined up a little before its echo
    double far_energy;  // of the frame read ahead, for the gate
  };

  std::vector<AudioChunk> drain(bool reference_live, bool final);
  // Reads the reference for the microphone frame from `near_next_` on (`length` samples of
  // `heard`) and moves on by it; nothing while the reference for its time is still to come
  // (`reference_live`).
  std::optional<FrameReference> take_reference(const Frame& heard, std::size_t length, bool reference_live);
  // The reference's own index at the capture time of microphone sample `near_index`.
  double reference_index(std::int64_t near_index) const;
  // `reference_at_` for the next frame: moved towards where the two clocks place it.
  double followed_reference() const;
  // One frame of the reference from `index` on, one reference sample per `step`, interpolated.
  Frame read_reference(double index, double step) const;
  void follow_delay();
  // Whether sound from the speakers may still echo in the microphone at `position`.
  bool echo_possible(std::int64_t position) const;
  Frame cancel(const Frame& frame, const Frame& reference);
  // The cancelled frame, scaled down to the energy of the frame heard where it holds more.
  static Frame no_louder_than(const Frame& heard, Frame cancelled);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  EchoDelayEstimator delay_;
  ResidualEchoGate gate_;
  // Where the fed reference is read, in samples after the microphone's time: the echo then lies
  // a little after its reference, inside the canceller's filter.
  double shift_;
  std::size_t far_speech_frames_ = 0;  // reference frames with sound seen so far
  std::uint32_t dither_state_ = 1;

  // Reference: every delivered sample from its own index `reference_start_` on.
  StreamClock reference_clock_;
  // The reference index at the microphone's next sample, as followed: it moves with the two
  // devices' rates and only slowly towards what the clocks say, so the canceller's filter never
  // sees its reference jump (except after a break).
  std::optional<double> reference_at_;
  std::deque<float> reference_;
  std::int64_t reference_start_ = 0;
  std::int64_t last_sound_ = -1;  // microphone index at which the reference last had sound
  std::optional<CaptureClock::time_point> reference_heard_;

  // Near end: samples not yet processed (the first has index `near_next_`), and the chunks
  // waiting for their processed samples.
  StreamClock near_clock_;
  std::deque<float> near_;
  std::int64_t near_next_ = 0;
  std::deque<float> processed_;
  struct PendingChunk {
    std::uint64_t timestamp_ms;
    std::size_t length;
    bool resumed;
  };
  std::deque<PendingChunk> pending_chunks_;
};

}  // namespace meeting_capture::detail
