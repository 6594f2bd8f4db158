// Acoustic echo cancellation for the microphone: what the loudspeakers play (the "others"
// channel) is removed from what the microphone hears, with WebRTC's audio processing module
// (echo cancellation only: no gain control, no noise suppression, no high-pass).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "echo_delay_estimator.h"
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
  // Below this peak a reference frame is silence; a microphone frame more than kEchoTail after
  // the last reference frame above it passes through untouched (a headset user loses nothing,
  // not even the canceller's rounding).
  static constexpr float kSilentPeak = 1e-4f;
  static constexpr std::int64_t kEchoTail = 16000;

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

  std::vector<AudioChunk> drain(bool reference_live, bool final);
  // Whether sound from the speakers may still echo in the microphone at `position`.
  bool echo_possible(std::int64_t position) const;
  std::array<float, kFrame> cancel(const std::array<float, kFrame>& frame);
  // The cancelled frame, scaled down to the energy of the frame heard where it holds more.
  static std::array<float, kFrame> no_louder_than(const std::array<float, kFrame>& heard,
                                                  std::array<float, kFrame> cancelled);
  void feed_reference_until(std::int64_t position);
  // Places a chunk on the common 16 kHz sample time line of the capture.
  static std::int64_t place(std::int64_t& next, const AudioChunk& chunk);

  std::unique_ptr<webrtc::AudioProcessing> processing_;
  EchoDelayEstimator delay_;
  int stated_delay_ms_;  // what the canceller is told
  std::array<float, kFrame> last_reference_{};  // the newest frame fed, for the delay estimate
  std::uint32_t dither_state_ = 1;

  // Reference: samples from `reference_start_` on; fed to the canceller up to `reference_fed_`.
  std::deque<float> reference_;
  std::int64_t reference_start_ = 0;
  std::int64_t reference_next_ = -1;
  std::int64_t reference_fed_ = -1;
  std::int64_t reference_last_sound_ = -1;  // end of the last fed frame above kSilentPeak
  std::optional<CaptureClock::time_point> reference_heard_;

  // Near end: samples not yet processed, the positions of the chunks they came in, and the
  // chunks waiting for their processed samples.
  struct Piece {
    std::int64_t position;
    std::size_t length;
  };
  std::deque<float> near_;
  std::deque<Piece> near_pieces_;
  std::int64_t near_next_ = -1;
  std::deque<float> processed_;
  struct PendingChunk {
    std::uint64_t timestamp_ms;
    std::size_t length;
    bool resumed;
  };
  std::deque<PendingChunk> pending_chunks_;
};

}  // namespace meeting_capture::detail
