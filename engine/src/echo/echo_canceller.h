// Acoustic echo cancellation for the microphone: what the loudspeakers play (the "others"
// channel) is removed from what the microphone hears, with WebRTC's audio processing module
// (echo cancellation only: no gain control, no noise suppression, no high-pass). The time line
// it works on, its positions and their units: time_line.h.
//
// The output is a function of the two streams' samples, stamps and `resumed` marks alone: a
// microphone frame is processed once the reference up to its time (and the look-ahead) has
// arrived, once the reference's own stamps show nothing of it will come, or once the microphone
// is a whole hold ahead; the clocks are fitted from what the two streams delivered up to that
// frame. Only live devices add a wall-clock limit (Params), for a reference that stops without a
// word.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "delay_estimator.h"
#include "residual_echo_gate.h"
#include "stream_clock.h"
#include "time_line.h"
#include "meeting_capture/types.h"

namespace webrtc {
class AudioProcessing;
}

namespace meeting_capture::detail {

class EchoCanceller {
 public:
  struct Params {
    // Live devices: once the reference has sent nothing for this long, the microphone no longer
    // waits for it (a monitor that stops delivering while nothing plays). Unset for files, whose
    // stamps alone decide.
    std::optional<std::chrono::milliseconds> reference_quiet_after;
  };
  // The limit for live devices: devices deliver every 10 to 50 ms, a late wake-up of a loaded
  // machine takes tens of milliseconds more.
  static constexpr std::chrono::milliseconds kLiveReferenceQuiet{1000};

  // The microphone waits at most this much of its own audio for its reference, and the reference
  // is kept at most this far ahead of the microphone.
  static constexpr std::int64_t kMaxHeldSamples = 10 * kSampleRate;
  // How far the reference is read ahead of the microphone: an echo may come this much "early" on
  // the time line (a microphone whose buffers are stamped late, a clock that drifted) and still be
  // cancelled. The microphone waits this long for its reference. Held by the drifting rows of the
  // echo scenes (1 ms/s earlier over a minute).
  static constexpr double kLookAheadSamples = samples_from_ms(150);
  // Below this peak a reference frame is silence; a microphone frame more than kEchoTailSamples
  // after the last reference frame above it passes through untouched (a headset user loses
  // nothing, not even the canceller's rounding).
  static constexpr float kSilentPeak = 1e-4f;
  static constexpr double kEchoTailSamples = kSampleRate + kLookAheadSamples;
  // Until the delay estimate has found the far end in the microphone, frames the canceller
  // touched wait this long for it, during the far end's first this much of sound (from the start,
  // or from a new device): found, they go out cancelled; not found, as heard, and so does the
  // microphone from then on until it is found. Two seconds cover the estimate's first window
  // (1.1 s into the capture) and the half second of speech it needs: the first sentence of every
  // echo scene is cancelled from its first word.
  static constexpr std::size_t kDecisionFrames = frames_in_ms(2000);

  static Result<std::unique_ptr<EchoCanceller>> create(Params params = {});
  ~EchoCanceller();

  // The far end: a chunk of the "others" channel.
  void add_reference(const AudioChunk& chunk, CaptureClock::time_point now);
  // The near end: a chunk of the "me" channel. Returns the microphone's chunks whose echo has
  // been removed, in order, with their own time stamps and lengths.
  std::vector<AudioChunk> process_near(AudioChunk chunk, CaptureClock::time_point now);
  // What a quiet live reference no longer holds back.
  std::vector<AudioChunk> release(CaptureClock::time_point now);
  // The end of the capture: everything held, processed.
  std::vector<AudioChunk> flush();

 private:
  EchoCanceller(std::unique_ptr<webrtc::AudioProcessing> processing, Params params);

  using Frame = std::array<float, kFrameSamples>;
  // Reference samples beyond a frame that one interpolated frame may touch: the interpolation's
  // neighbours and the devices' rate ratio (each StreamClock keeps its rate within 0.5 %).
  static constexpr std::size_t kSpanSlack = 8;

  // The reference for one microphone frame.
  struct FrameReference {
    Frame fed;          // for the canceller, lined up a little before its echo
    double far_energy;  // of the frame read ahead, for the gate
  };
  // A frame the canceller touched before the echo was found: both forms, until decided.
  struct HeldFrame {
    Frame heard;
    Frame cancelled;
    std::size_t length;
  };

  std::vector<AudioChunk> drain(std::optional<CaptureClock::time_point> now, bool final);
  // Moves the oldest arrived chunk of a stream onto its line; false while its place cannot be told.
  void place_near();
  void place_reference();
  // Whether the reference for the next frame has arrived, placing arrived chunks as it needs them.
  bool reference_arrived(std::size_t length);
  // Whether the next frame goes on without all of its reference.
  bool stop_waiting(std::optional<CaptureClock::time_point> now, bool final) const;
  // Reads the reference for the next microphone frame (`length` samples of `heard`) and moves on
  // by it.
  FrameReference take_reference(const Frame& heard, std::size_t length);
  // The reference line position at the capture time of the next microphone frame.
  double reference_line_now() const;
  // `reference_at_` for the next frame: moved towards where the two clocks place it.
  double followed_reference() const;
  // One frame of the reference from line position `line` on, one reference sample per `step`,
  // interpolated.
  Frame read_reference(double line, double step) const;
  void follow_delay();
  // Whether sound from the speakers may still echo in the microphone at `near_line`.
  bool echo_possible(double near_line) const;
  Frame cancel(const Frame& frame, const Frame& reference);
  // The cancelled frame, scaled down to the energy of the frame heard where it holds more.
  static Frame no_louder_than(const Frame& heard, Frame cancelled);
  // A new device on either side: what was learnt of the echo path is forgotten, and nothing is
  // taken for echo until the new path has been found.
  void learn_afresh();
  void emit(const Frame& frame, std::size_t length);
  void decide(const Frame& heard, const Frame& result, bool touched, std::size_t length);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  Params params_;
  EchoDelayEstimator delay_;
  ResidualEchoGate gate_;
  double shift_;                       // see time_line.h
  std::size_t far_speech_frames_ = 0;  // reference frames with sound seen so far
  std::uint32_t dither_state_ = 1;
  bool echo_found_ = false;
  std::deque<HeldFrame> undecided_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> runs_seen_;  // the clocks' runs, near and reference

  // Reference: chunks arrived, then placed samples from line position `reference_start_` on.
  StreamClock reference_clock_;
  std::deque<AudioChunk> reference_arrivals_;
  std::int64_t reference_arrived_samples_ = 0;
  std::deque<float> reference_;
  std::int64_t reference_start_ = 0;
  std::optional<double> reference_at_;  // see time_line.h
  double last_sound_ = -1.0;  // microphone line position at which the reference last had sound
  std::optional<CaptureClock::time_point> reference_heard_;

  // Near end: chunks arrived, placed samples not yet processed (the first is delivered sample
  // `near_next_`, at line position `near_line_`), the silences placed between them, and the
  // chunks waiting for their processed samples.
  StreamClock near_clock_;
  std::deque<AudioChunk> near_arrivals_;
  std::int64_t near_arrived_samples_ = 0;
  std::deque<float> near_;
  std::int64_t near_next_ = 0;
  double near_line_ = 0.0;
  struct Silence {
    std::int64_t before;  // delivered sample
    std::int64_t samples;
  };
  std::deque<Silence> near_silences_;
  std::deque<float> processed_;
  struct PendingChunk {
    std::uint64_t timestamp_ms;
    std::size_t length;
    bool resumed;
  };
  std::deque<PendingChunk> pending_chunks_;
};

}  // namespace meeting_capture::detail
