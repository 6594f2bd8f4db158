// Notices the audio a stream lost while the server did not answer (a suspended machine, a stopped
// or hung server). The samples of such a gap are gone, or were only held back and come faster
// than real time until they have caught up. Once blocks come at their own pace again after a
// stall, a stream still later than before the stall lost them: counting its samples on from
// before would place everything after the gap too early, so its time line must start afresh.
#pragma once

#include <deque>
#include <optional>

namespace meeting_capture::detail {

class LostAudioWatch {
 public:
  // No block for this long: the server stalled. Blocks come every 10 to 50 ms.
  static constexpr double kStallMs = 500;
  // Later than before the stall by this much: samples were lost (a late wake-up of a loaded
  // machine adds tens of milliseconds).
  static constexpr double kLostMs = 500;
  // The pace is judged over this much time: more audio than a quarter over it is a catch-up.
  static constexpr double kPaceWindowMs = 300;

  // A block of `length_ms` arrived at `arrival_ms` of the capture. True: samples before it were
  // lost, and the stream's time line starts again at this block.
  bool lost_before(double arrival_ms, double length_ms);
  // The stream begins a new time line of its own (another device).
  void restart();

 private:
  struct Arrival {
    double at_ms;
    double length_ms;
  };
  void start_run(double arrival_ms, double length_ms);

  std::optional<double> run_start_ms_;  // capture time of the run's first sample
  double delivered_ms_ = 0;             // the run's audio so far
  std::deque<Arrival> recent_;          // the arrivals of the last pace window
  // How late paced blocks usually arrive against the run's time line: the least lateness,
  // allowed to rise slowly, as it does when the device's clock is a little slow.
  std::optional<double> usual_lateness_ms_;
  std::optional<double> stall_ended_ms_;  // set from the first block after a stall until judged
};

}  // namespace meeting_capture::detail
