// A meeting heard through laptop speakers: German speech of the other side on "others", another
// voice on "me", and the other side's voice reaching the microphone again through an echo path
// (delay, attenuation, a small room's reverb). Deterministic: espeak-ng and sox only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "meeting_capture/provider.h"

namespace fixtures {

struct Span {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

struct EchoPath {
  int delay_ms = 60;
  double attenuation_db = -12.0;
};

struct EchoScene {
  std::vector<float> me;      // the microphone: the user's own speech plus the echo, 16 kHz
  std::vector<float> others;  // what the computer plays, 16 kHz
  std::vector<float> user;    // the user's own speech alone
  std::vector<Span> user_utterances;
  std::vector<Span> echo_only;  // the other side speaks and the user does not
};

// About 40 s: the other side alone, the user alone, both at once, and the other side again.
EchoScene make_echo_scene(const EchoPath& path);

struct EchoOutcome {
  std::vector<Span> me_segments;
  double echo_only_seconds = 0;      // of speech in the echo-only stretches
  double echo_seconds_as_me = 0;     // of those, covered by "me" segments
  int echo_segments = 0;             // "me" segments that touch no utterance of the user
  double echo_segment_seconds = 0;
  std::uint64_t last_echo_segment_start_ms = 0;
  int utterances_covered = 0;        // user utterances at least 80 % inside "me" segments
};

// Plays the scene through the pipeline (WAV file sources, real voice detector) and measures
// which "me" segments came of it.
EchoOutcome run_echo_scene(const EchoScene& scene, bool echo_cancellation);

// What the "me" segments (on the scene's time line) made of the scene.
EchoOutcome judge_echo_scene(const EchoScene& scene, std::vector<Span> me_segments);

// A provider for captures whose words do not matter: every segment is "segment".
std::unique_ptr<meeting_capture::TranscriptionProvider> naming_provider();

}  // namespace fixtures
