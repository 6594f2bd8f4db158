// Audio devices that change while a capture runs: a private PulseAudio server per test, outputs
// and microphones added and removed on it, speech played into it with the moment it is heard,
// and the channels' chunks laid out on the time line the segmenter gives them.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "meeting_capture/types.h"

namespace fixtures {

// PulseAudio itself, or PipeWire with its pulse server (and its session manager WirePlumber).
enum class AudioServerKind { PulseAudio, PipeWire };
std::string name_of(AudioServerKind kind);
void PrintTo(AudioServerKind kind, std::ostream* out);

// Started by the constructor (outputs meeting_out, the default, and mic_feed; the microphone
// "mic" records mic_feed's monitor), with PULSE_SERVER pointing at it until it is destroyed.
class PrivateAudioServer {
 public:
  explicit PrivateAudioServer(const std::string& name, AudioServerKind kind = AudioServerKind::PulseAudio);
  ~PrivateAudioServer();
  PrivateAudioServer(const PrivateAudioServer&) = delete;
  PrivateAudioServer& operator=(const PrivateAudioServer&) = delete;

  bool up() const { return up_; }
  // Runs `pactl ARGS` against this server; true when it succeeded.
  bool pactl(const std::string& args) const;
  // A null sink that the server ranks like a headset, with a reader on its monitor as the first
  // outputs have (an idle null sink renders far ahead and a new recorder would miss its first
  // seconds).
  // `format` is the module's own sample spec arguments.
  bool add_output(const std::string& sink,
                  const std::string& format = "rate=48000 channels=2 channel_map=front-left,front-right") const;
  // A microphone `source` that hears what is played into the new output `feed`.
  bool add_microphone(const std::string& source, const std::string& feed,
                      const std::string& format = "channels=1 channel_map=mono") const;
  // Unloads the module that made the sink or source `device`.
  bool remove(const std::string& device) const;
  // The server dies at once (SIGKILL); `restart` brings it back on the same socket with its
  // first devices.
  void kill() const;
  bool restart();
  // The server stops answering (SIGSTOP), as on a suspended machine or a hung server, and
  // goes on (SIGCONT).
  void freeze() const;
  void thaw() const;
  // Recording streams on the server, ours and the monitors' readers.
  int recording_streams() const;

 private:
  std::string script_;
  std::filesystem::path dir_;
  std::optional<std::string> saved_server_;
  bool up_ = false;
};

// A change of the devices during a capture, on a server as PrivateAudioServer starts it.
struct DeviceChange {
  std::string name;
  std::function<bool(PrivateAudioServer&)> prepare;  // before the capture
  // Returns once the server has changed; calls `mark` right before the step the capture must
  // follow (a plug-in after an unplug, the start of a restarted server).
  using Mark = std::function<void()>;
  std::function<bool(PrivateAudioServer&, const Mark& mark)> change;
  std::string mic_feed_after;  // the output the microphone hears after the change
  std::string output_after;    // the output the system audio plays into after it
  std::vector<meeting_capture::Channel> switched;  // the channels that must move to a new stream
                                                   // (at least once); the others must not
  std::vector<std::string> said;                   // lines on standard error
  std::vector<std::string> not_said;
};
// New default output; the recorded output removed; new default input; the recorded input
// removed and a new one plugged in a second later; a monitor made the default input (not
// followed); the server killed and started again.
std::vector<DeviceChange> device_changes();

// Plays 16 kHz mono `samples` on `sink` (the default output when empty) and returns once they
// have been played, with the moment the first sample was heard, in ms since `since`.
std::optional<double> play_heard_at(const std::string& sink, const std::vector<float>& samples,
                                    meeting_capture::CaptureClock::time_point since);

// parecord's command line: an application `name` (and `id`, if given) recording `device`.
std::vector<std::string> recorder_command(const std::string& device, const std::string& name, const std::string& id = "");

// Where sound starts: the first 10 ms window whose RMS exceeds this.
inline constexpr float kSoundLevel = 0.02f;
// The onset of sound in 16 kHz samples, in ms from their start.
std::optional<double> sound_onset_ms(const std::vector<float>& samples);

// One channel's chunks on the segmenter's time line: the first chunk starts at its time stamp,
// and each chunk marked `resumed` starts a new run at its stamp minus its length.
class ChannelTimeline {
 public:
  ChannelTimeline(const std::vector<meeting_capture::AudioChunk>& chunks, meeting_capture::Channel channel);
  // The first sound at or after `from_ms`.
  std::optional<double> onset_after(double from_ms) const;
  // The loudest 10 ms window's RMS between the two times.
  float loudest_between(double from_ms, double to_ms) const;
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Run {
    double start_ms;
    std::vector<float> samples;
  };
  template <typename Visit>
  void windows(double from_ms, double to_ms, Visit visit) const;
  std::vector<Run> runs_;
};

}  // namespace fixtures
