// Where a stream's time line breaks: the one rule for audio lost in a gap. The samples of a gap
// while the server did not answer (a suspended machine, a stopped or hung server, an overrun) are
// gone, or were only held back and come faster than real time until they have caught up.
//
// The rule. A block that arrives more than kLostMs later than the stream's usual lateness begins a
// break. Once the blocks after it have come at their own pace for kPaceWindowMs, the least late of
// them tells: still later than usual by more than kLostMs, the stream lost that much audio, and
// its time line starts afresh at the break's first block, that much later than counting on from
// before would place it. Otherwise the break was a hold-up that has caught up, and nothing moves.
//
// The blocks of a break are held until it is judged, so the first of them can carry the verdict:
// everything downstream (the segmenters, the echo canceller's stream clocks) takes the `resumed`
// mark and the stamp it is given here and judges no gap of its own.
#pragma once

#include <deque>
#include <optional>

namespace meeting_capture::detail {

class LostAudioWatch {
 public:
  // Later than usual by this much: samples were lost. Scheduling adds tens of milliseconds.
  static constexpr double kLostMs = 100;
  // The pace is judged over this much time: more audio than a quarter over it is a catch-up.
  static constexpr double kPaceWindowMs = 300;

  struct Verdict {
    // False: whether audio was lost before the blocks held since a break cannot be told yet; hold
    // this block with them. True: hand the held blocks and this one on.
    bool decided = true;
    // Audio was lost before the first held block: its first sample lies here, as the block's stamp
    // would say had it come on time. A new time line starts there.
    std::optional<double> new_line_ms;
  };

  // A block of `length_ms` arrived at `arrival_ms` of the capture.
  Verdict arrive(double arrival_ms, double length_ms);
  // The stream begins a new time line of its own (another device).
  void restart();

 private:
  struct Arrival {
    double at_ms;
    double length_ms;
    double lateness_ms;
  };
  struct Break {
    double arrival_ms;  // of its first block
    double line_ms;     // where its first block begins on the run's line
  };

  std::optional<double> run_start_ms_;  // capture time of the run's first sample
  double line_ms_ = 0;                  // the run's audio so far, with the audio it lost
  std::deque<Arrival> recent_;          // the arrivals since the last one a pace window ago
  // How late paced blocks usually arrive against the run's time line: the least lateness,
  // allowed to rise slowly, as it does when the device's clock is a little slow.
  std::optional<double> usual_lateness_ms_;
  std::optional<Break> break_;  // being judged
};

}  // namespace meeting_capture::detail
