// Notices a meeting without the user's help: watches what other applications record from the
// audio server and, as the detector decides, offers to start the note-taker when a call begins
// and to stop it when the call has ended, by a desktop notification and an event to every page
// ("meeting:detected", "meeting:ended", {"application": name}). Off with
// BREVORA_MEETING_DETECTION=0.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QObject>
#include <QTimer>

#include "capture/meeting_detector.h"
#include "meeting_capture/audio/recording_streams.h"

namespace shell {

class Shell;

class MeetingPrompts final : public QObject {
 public:
  // Nothing when the environment turns the detection off.
  static std::unique_ptr<MeetingPrompts> start(Shell& shell);
  ~MeetingPrompts() override;

 private:
  explicit MeetingPrompts(Shell& shell);
  void check();
  void offer(const app::MeetingOffer& offer);

  Shell& shell_;
  app::MeetingDetector detector_;
  QTimer poll_;
  std::mutex mutex_;  // guards what the watch's thread hands over
  std::optional<std::pair<std::vector<meeting_capture::RecordingStream>, app::MeetingDetector::Clock::time_point>> changed_;
  std::unique_ptr<meeting_capture::RecordingStreamWatch> watch_;  // last: its thread ends first
};

}  // namespace shell
