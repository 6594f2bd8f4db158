// When to offer the note-taker. A call is another application recording a real input (no monitor,
// no level meter, no server module, not Brevora) for at least two seconds, known by the
// application and its process: the streams it reopens (a device switch, a microphone released on
// mute, an audio server's restart) are the same call as long as they come back within ten seconds.
// While the note-taker is idle, each call is offered once; while it records, the offer to stop
// comes once every call of the capture has been gone for ten seconds. Nothing starts or stops by
// itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_capture/audio/recording_streams.h"
#include "meeting_capture/types.h"

namespace app {

namespace mc = meeting_capture;

// Volume controls and sound settings that show the microphone's level with a recording stream of
// their own, by application id or process binary.
inline constexpr std::string_view kLevelMeterApplications[] = {
    "org.pulseaudio.pavucontrol", "pavucontrol", "pavucontrol-qt", "com.saivert.pwvucontrol", "pwvucontrol",
    "org.gnome.Settings", "gnome-control-center", "org.kde.plasma.volume", "kmix", "org.kde.kmix", "plasmashell",
    "xfce4-pulseaudio-plugin", "mate-volume-control", "cinnamon-settings", "pasystray", "org.pipewire.Helvum",
    "helvum", "qpwgraph", "easyeffects", "com.github.wwmm.easyeffects"};

struct MeetingOffer {
  enum class Kind { Start, Stop };
  Kind kind = Kind::Start;
  std::string application;

  bool operator==(const MeetingOffer&) const = default;
};

class MeetingDetector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kCallAfter = std::chrono::seconds(2);
  static constexpr auto kEndedAfter = std::chrono::seconds(10);

  // The recording streams on the server now.
  void update(const std::vector<mc::RecordingStream>& streams, Clock::time_point now);
  // The offers due at `now` with the note-taker in `status`; each is made once.
  std::vector<MeetingOffer> poll(mc::CaptureStatus status, Clock::time_point now);

 private:
  struct Caller {
    std::string application;
    std::string process_id;
    auto operator<=>(const Caller&) const = default;
  };
  struct Call {
    Clock::time_point opened;
    std::optional<Clock::time_point> gone_since;  // none of its streams records
    bool offered = false;                         // prompted for, or open during a capture
    bool of_capture = false;                      // counted as a call while the note-taker recorded
  };
  bool counts(const Call& call, Clock::time_point now) const { return !call.gone_since && now - call.opened >= kCallAfter; }

  std::map<Caller, Call> calls_;  // open now, or gone for less than kEndedAfter
  bool capturing_ = false;
  std::string last_gone_;  // the application of the capture's call that went last
  bool stop_offered_ = false;
};

}  // namespace app
