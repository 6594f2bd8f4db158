// Notices the audio a stream lost while the server did not answer (a suspended machine, a stopped
// or hung server). The samples of such a gap are gone, or were only held back and come in a
// burst. Once blocks come at their own pace again after a stall, a stream still later than before
// the stall lost them: counting its samples on from before would place everything after the gap
// too early, so its time line must start afresh there.
#pragma once

#include <optional>

namespace meeting_capture::detail {

class LostAudioWatch {
 public:
  // No block for this long: the server stalled. Blocks come every 10 to 50 ms.
  static constexpr double kStallMs = 500;
  // Later than before the stall by this much: samples were lost (a late wake-up of a loaded
  // machine adds tens of milliseconds).
  static constexpr double kLostMs = 500;

  // A block of `length_ms` arrived at `arrival_ms` of the capture. True: samples before it were
  // lost, and the stream's time line starts again at this block.
  bool lost_before(double arrival_ms, double length_ms);
  // The stream begins a new time line of its own (another device).
  void restart();

 private:
  std::optional<double> run_start_ms_;  // capture time of the run's first sample
  double delivered_ms_ = 0;             // the run's audio so far
  double previous_arrival_ms_ = 0;
  // How late paced blocks usually arrive against the run's time line: the least lateness,
  // allowed to rise slowly, as it does when the device's clock is a little slow.
  std::optional<double> usual_lateness_ms_;
  bool stalled_ = false;
};

}  // namespace meeting_capture::detail
