// A meeting heard through laptop speakers: German speech of the other side on "others", another
// voice on "me", and the other side's voice reaching the microphone again through an echo path
// (delay, attenuation, a small room's reverb). Deterministic: espeak-ng and sox only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meeting_capture/pipeline.h"

namespace fixtures {

struct Span {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

struct EchoPath {
  int delay_ms = 60;
  double attenuation_db = -12.0;
  // Two clocks apart: the echo comes this much later every second (earlier where negative).
  double drift_ms_per_s = 0.0;
};

struct EchoScene {
  std::vector<float> me;      // the microphone: the user's own speech plus the echo, 16 kHz
  std::vector<float> others;  // what the computer plays, 16 kHz
  std::vector<float> user;    // the user's own speech alone
  std::vector<Span> user_utterances;
  std::vector<Span> echo_only;  // the other side speaks and the user does not
  std::vector<std::size_t> after_double_talk;  // those of echo_only right after both spoke at once
};

struct SceneTurn {
  SceneTurn(bool user, std::string text, std::size_t pause_ms, std::optional<std::size_t> over_previous_ms = {})
      : user(user), text(std::move(text)), pause_ms(pause_ms), over_previous_ms(over_previous_ms) {}

  bool user;
  std::string text;
  std::size_t pause_ms;  // after the turns before have ended
  // Instead: this long after the turn before began (the two talk at once).
  std::optional<std::size_t> over_previous_ms;
};

// Who says what, with which espeak-ng voices, and the room (a sox effect) the speakers play into.
struct SceneScript {
  std::vector<SceneTurn> turns;
  std::string far_voice = "de";
  std::string user_voice = "de+f3";
  std::string room = "reverb 40 50 30 100 10";
};

// About a minute: the other side alone, the user alone, twice both at once, each time followed by
// the other side alone.
SceneScript meeting_script();

EchoScene make_echo_scene(const EchoPath& path, const SceneScript& script = meeting_script());

struct EchoOutcome {
  std::vector<Span> me_segments;
  double echo_only_seconds = 0;      // of speech in the echo-only stretches
  double echo_seconds_as_me = 0;     // of those, covered by "me" segments
  std::vector<double> echo_span_seconds_as_me;  // the same per echo-only span
  int echo_segments = 0;             // "me" segments that touch no utterance of the user
  double echo_segment_seconds = 0;
  int utterances_covered = 0;        // user utterances at least 80 % inside "me" segments
  std::vector<double> me_levels;     // every "me" level sent
  std::vector<std::vector<float>> me_audio;  // what each "me" transcription was given
};

// Plays the scene through the pipeline (WAV file sources, as fast as they are taken or in real
// time; the real voice detector) and measures which "me" segments came of it.
EchoOutcome run_echo_scene(const EchoScene& scene, bool echo_cancellation, bool real_time = false);

// Each scene played through its own capture, all at once (so the machine is as loaded as in use),
// outcomes in the order given.
std::vector<EchoOutcome> run_echo_scenes_side_by_side(const std::vector<const EchoScene*>& scenes, bool real_time);

// Whether two runs gave the same "me": the same segments, and the same audio to transcribe,
// sample for sample.
bool same_me(const EchoOutcome& a, const EchoOutcome& b);

// The general form: a capture with `params` (the tiny model, the Silero model and a provider
// that names every segment "segment" filled in), driven by `drive` once it runs. `drive` plays
// the scene (and stops the capture where its sources do not end by themselves) and returns the
// capture time at which the scene's time line began; the "me" segments are judged on that line.
using SceneDriver = std::function<std::uint64_t(meeting_capture::MeetingCapture& capture)>;
meeting_capture::Result<EchoOutcome> capture_echo_scene(const EchoScene& scene, meeting_capture::CaptureParams params,
                                                        const SceneDriver& drive);

}  // namespace fixtures
