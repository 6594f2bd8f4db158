/*
 * Builds a spoken conversation with a known echo in it, runs it through a capture and scores what
 * came out. make_echo_scene turns a script into a microphone track, a speaker track and the spans
 * in which each side talks. capture_echo_scene runs the pipeline, gathers its events under one
 * mutex and passes the "me" segments to judge_echo_scene, which compares them with those spans.
 * run_echo_scene does this from temporary WAV files, and run_echo_scenes_side_by_side gives each
 * scene a thread of its own.
 */
#include "echo_scene.h"
#include "whole_text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "audio_fixtures.h"
#include "file_sources.h"
#include "meeting_capture/pipeline.h"
#include "test_models.h"

namespace fixtures {
namespace {

namespace mc = meeting_capture;
// Samples per millisecond at 16 kHz. Multiplying turns a time into a sample index; dividing an
// index rounds down to the whole millisecond.
constexpr std::size_t kPerMs = 16;

// Unique per call: scenes may play side by side in one process.
std::filesystem::path temp_file(const std::string& name) {
  // Atomic because scenes on several threads ask for names at once; the process id in the name
  // keeps test processes apart.
  static std::atomic<unsigned> made = 0;
  return std::filesystem::temp_directory_path() /
         ("brevora-echo-" + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-" + name + ".wav");
}

// The other side's voice as a room returns it (`effect`: sox's reverb, wet and dry).
std::vector<float> room(const std::vector<float>& dry, const std::string& effect) {
  const auto in = temp_file("dry"), out = temp_file("wet");
  write_wav16k(in, dry);
  // -R makes sox use the same random numbers on each run, so two runs give the same samples.
  const std::string command = "sox -q -R " + in.string() + " " + out.string() + " " + effect;
  // If sox fails, the dry voice stands in: the scene still has an echo, only without reverb.
  std::vector<float> wet = std::system(command.c_str()) == 0 ? read_wav(out).samples : dry;
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  // An effect may change the length. The caller indexes the result like the track it passed in, so
  // the two must match.
  wet.resize(dry.size(), 0.0f);
  return wet;
}

double overlap_ms(const Span& a, const Span& b) {
  // Times are unsigned, so the order is checked before subtracting. 1000-3000 and 2500-4000 share
  // 500 ms; spans that only touch share 0.
  const auto start = std::max(a.start_ms, b.start_ms), end = std::min(a.end_ms, b.end_ms);
  return end > start ? static_cast<double>(end - start) : 0.0;
}

// How much of `span` lies inside any of `by` (which may overlap each other).
double covered_ms(const Span& span, std::vector<Span> by) {
  // Sorted by start, one sweep can count shared stretches once: `reached` is the time up to which
  // everything is counted. For 1000-5000 against 500-2000 and 1500-3000, the second is cut to
  // 2000-3000, so the total is 2000 ms and not 2500.
  std::ranges::sort(by, {}, &Span::start_ms);
  double total = 0;
  std::uint64_t reached = span.start_ms;
  for (const auto& s : by) {
    const Span rest{std::max(s.start_ms, reached), s.end_ms};
    if (rest.end_ms <= rest.start_ms) continue;
    total += overlap_ms(span, rest);
    reached = std::max(reached, rest.end_ms);
  }
  return total;
}

// Names every segment "segment"; keeps the audio it was given where asked to.
class NamingProvider final : public mc::TranscriptionProvider {
 public:
  // `heard` runs on whichever thread calls transcribe, so it must do its own locking. Left empty,
  // the audio is not passed on.
  explicit NamingProvider(std::function<void(std::span<const float>)> heard = {}) : heard_(std::move(heard)) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    if (heard_) heard_(samples);
    return fixtures::whole_text("segment", samples);
  }

 private:
  std::function<void(std::span<const float>)> heard_;
};

}  // namespace

SceneScript meeting_script() {
  SceneScript script;
  script.turns = {
      {false, "Guten Morgen zusammen, ich fange heute mit dem Stand der Planung an.", 1000},
      {false, "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus.", 800},
      {true, "Danke, das klingt gut, ich habe noch eine Frage dazu.", 1200},
      {false, "Ja, bitte, frag ruhig, wir haben genug Zeit.", 1000},
      {true, "Wann bekommen wir die neuen Zahlen vom Vertrieb?", 1200},
      {false, "Die Zahlen kommen nächste Woche, spätestens am Freitag.", 1000},
      {true, "Alles klar, dann warte ich darauf.", 0, 600},
      {false, "Gut, dann machen wir mit dem zweiten Punkt weiter, dem Budget für das nächste Jahr.", 1200},
      {false, "Das Budget steigt um zehn Prozent, das haben wir schon besprochen.", 1000},
      {true, "Moment, dazu habe ich noch eine Anmerkung.", 0, 600},
      {false, "Dann schließen wir für heute, vielen Dank an alle und bis nächste Woche.", 1000},
      {true, "Einverstanden, das Budget ist wichtig. Wann treffen wir uns wieder?", 1200},
      {false, "Am Montag um zehn Uhr, ich schicke euch gleich die Einladung.", 1000},
  };
  return script;
}

EchoScene make_echo_scene(const EchoPath& path, const SceneScript& script) {
  EchoScene scene;
  std::vector<Span> other_turns;
  // `at` is the sample at which all speech so far has ended, `previous_start` where the turn
  // before began; a turn is placed from one or the other.
  std::size_t at = 0, previous_start = 0;
  for (const auto& turn : script.turns) {
    const auto speech = german_speech(turn.text, turn.user ? script.user_voice : script.far_voice);
    // A pause of 1000 ms starts the turn 16000 samples after `at`. With over_previous_ms of 600
    // the pause is ignored and the turn starts 9600 samples after the previous one began.
    const std::size_t start =
        turn.over_previous_ms ? previous_start + *turn.over_previous_ms * kPerMs : at + turn.pause_ms * kPerMs;
    auto& track = turn.user ? scene.me : scene.others;
    const std::size_t end = start + speech.size();
    // Tracks only grow, and speech is added rather than assigned, so turns of one side that
    // overlap are mixed.
    if (track.size() < end) track.resize(end, 0.0f);
    for (std::size_t i = 0; i < speech.size(); ++i) track[start + i] += speech[i];
    const Span span{start / kPerMs, end / kPerMs};
    (turn.user ? scene.user_utterances : other_turns).push_back(span);
    previous_start = start;
    // A turn spoken over another may end first. Without the maximum, the next pause would be
    // counted from inside speech that is still going on.
    at = std::max(at, end);
  }
  // Both tracks get the same length, with 1.5 s after the last turn in which the delayed echo can
  // fade out.
  const std::size_t length = at + 1500 * kPerMs;
  scene.me.resize(length, 0.0f);
  scene.others.resize(length, 0.0f);

  // Must be copied before the loop below mixes the echo into scene.me.
  scene.user = scene.me;
  const auto echo = room(scene.others, script.room);
  // Decibels of amplitude, hence the 20: -12 dB gives a factor of about 0.25.
  const auto gain = static_cast<float>(std::pow(10.0, path.attenuation_db / 20.0));
  // The echo of sample i left the speakers at i - delay(i), between two samples once it drifts.
  for (std::size_t i = 0; i < length; ++i) {
    // With a delay of 60 ms and a drift of 1 ms per second, sample 160000 (10 s in) has a delay of
    // 70 ms, or 1120 samples, and takes its echo from 158880.
    const double at = static_cast<double>(i) - (path.delay_ms + path.drift_ms_per_s * static_cast<double>(i) / 16000.0) *
                                                    static_cast<double>(kPerMs);
    // floor, not a plain cast: a cast would turn -0.5 into 0 and let a position before the start
    // through the check below.
    const auto before = static_cast<std::ptrdiff_t>(std::floor(at));
    // Nothing had been played yet at the start of the scene, and a negative drift can point past
    // its end. Both neighbours must exist for the interpolation.
    if (before < 0 || before + 1 >= static_cast<std::ptrdiff_t>(length)) continue;
    const double frac = at - static_cast<double>(before);
    const auto b = static_cast<std::size_t>(before);
    // Linear interpolation: position 100.25 takes three quarters of sample 100 and one quarter of
    // sample 101.
    scene.me[i] += gain * static_cast<float>((1.0 - frac) * echo[b] + frac * echo[b + 1]);
  }

  for (std::size_t i = 0; i < other_turns.size(); ++i) {
    // Any overlap with the user, however short, keeps the whole turn out of echo_only.
    if (covered_ms(other_turns[i], scene.user_utterances) > 0) continue;
    // The size is read before the push below, so it is the index this turn is about to get. The
    // turn compared is the other side's previous one in the script, which was itself left out of
    // echo_only.
    if (i > 0 && covered_ms(other_turns[i - 1], scene.user_utterances) > 0) scene.after_double_talk.push_back(scene.echo_only.size());
    scene.echo_only.push_back(other_turns[i]);
  }
  return scene;
}

namespace {

// What the "me" segments (on the scene's time line) made of the scene.
EchoOutcome judge_echo_scene(const EchoScene& scene, std::vector<Span> me_segments) {
  EchoOutcome outcome;
  outcome.me_segments = std::move(me_segments);
  for (const auto& span : scene.echo_only) {
    outcome.echo_only_seconds += static_cast<double>(span.end_ms - span.start_ms) / 1000.0;
    // covered_ms counts overlapping segments once, so the result cannot exceed the length of the
    // span.
    outcome.echo_span_seconds_as_me.push_back(covered_ms(span, outcome.me_segments) / 1000.0);
    outcome.echo_seconds_as_me += outcome.echo_span_seconds_as_me.back();
  }
  for (const auto& segment : outcome.me_segments) {
    // One shared millisecond with an utterance is enough for a segment not to count as echo.
    if (covered_ms(segment, scene.user_utterances) > 0) continue;
    ++outcome.echo_segments;
    outcome.echo_segment_seconds += static_cast<double>(segment.end_ms - segment.start_ms) / 1000.0;
  }
  // Several segments may add up to the 80 %: an utterance of 2000 ms needs 1600 ms covered in
  // total.
  for (const auto& utterance : scene.user_utterances)
    if (covered_ms(utterance, outcome.me_segments) >= 0.8 * static_cast<double>(utterance.end_ms - utterance.start_ms))
      ++outcome.utterances_covered;
  return outcome;
}

}  // namespace

EchoOutcome run_echo_scene(const EchoScene& scene, bool echo_cancellation, bool real_time) {
  const auto me_file = temp_file("me"), others_file = temp_file("others");
  write_wav16k(me_file, scene.me);
  write_wav16k(others_file, scene.others);
  mc::CaptureParams params;
  params.echo_cancellation = echo_cancellation;
  params.sources = capture_tool::file_sources({me_file, others_file, !real_time});
  params.max_joined_audio_ms = 0;  // one transcription per segment, whatever the backlog
  // The files start with the capture and end by themselves.
  auto outcome = capture_echo_scene(scene, std::move(params), [](mc::MeetingCapture&) { return std::uint64_t{0}; });
  std::filesystem::remove(me_file);
  std::filesystem::remove(others_file);
  // A failed capture becomes an empty outcome, with echo_only_seconds and utterances_covered at 0.
  // Call capture_echo_scene to get the error itself.
  return outcome.value_or(EchoOutcome{});
}

std::vector<EchoOutcome> run_echo_scenes_side_by_side(const std::vector<const EchoScene*>& scenes, bool real_time) {
  // Sized before the threads start, so that each writes to its own element without a lock and
  // nothing is moved under them.
  std::vector<EchoOutcome> outcomes(scenes.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < scenes.size(); ++i)
    runs.emplace_back([&, i] { outcomes[i] = run_echo_scene(*scenes[i], true, real_time); });
  // The threads refer to `outcomes` and to the caller's scenes, so all must have ended before this
  // returns.
  for (auto& run : runs) run.join();
  return outcomes;
}

bool same_me(const EchoOutcome& a, const EchoOutcome& b) {
  // Audio is compared as exact floats and in the order in which it was transcribed.
  return std::ranges::equal(a.me_segments, b.me_segments,
                            [](const Span& x, const Span& y) { return x.start_ms == y.start_ms && x.end_ms == y.end_ms; }) &&
         a.me_audio == b.me_audio;
}

mc::Result<EchoOutcome> capture_echo_scene(const EchoScene& scene, mc::CaptureParams params, const SceneDriver& drive) {
  params.model_path = tiny_whisper_model();
  params.vad_model_path = silero_model();
  params.language = "de";
  whole_text_calls(params);
  // Guards all that the callbacks below write: audio, segments, levels and the count of finished
  // channels. These are declared before `capture`, so they outlive it.
  std::mutex mutex;
  std::vector<std::vector<float>> me_audio;
  params.create_provider = [&](const mc::TranscriptionModel&, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    if (channel != mc::Channel::Me) return std::make_unique<NamingProvider>();
    return std::make_unique<NamingProvider>([&](std::span<const float> samples) {
      std::lock_guard lock(mutex);
      // Copied, since the span only views the caller's buffer.
      me_audio.emplace_back(samples.begin(), samples.end());
    });
  };
  std::condition_variable changed;
  int finished = 0;
  std::vector<Span> me_segments;
  std::vector<double> me_levels;
  auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent event) {
    std::lock_guard lock(mutex);
    if (const auto* level = std::get_if<mc::CaptureEvent::Level>(&event.value); level && level->channel == mc::Channel::Me)
      me_levels.push_back(level->level);
    if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&event.value); t && t->segment.channel == mc::Channel::Me)
      me_segments.push_back({t->segment.start_ms, t->segment.end_ms});
    if (std::holds_alternative<mc::CaptureEvent::ChannelFinished>(event.value)) ++finished;
    changed.notify_all();
  });
  if (!capture) return std::unexpected(capture.error());
  // Called without the mutex, so that events can be handled while the scene plays.
  const std::uint64_t offset = drive(*capture);
  // Declared after `capture`, so the mutex is released before the capture is destroyed and a late
  // callback can still take it.
  std::unique_lock lock(mutex);
  // Generous: sanitizer builds are slow.
  if (!changed.wait_for(lock, std::chrono::seconds(600), [&] { return finished == 2; }))
    return std::unexpected(mc::CaptureError::audio_device("the scene's capture did not finish"));
  // Moves capture time to scene time, stopping at 0 because unsigned times would wrap: with an
  // offset of 500, 400-1200 becomes 0-700.
  for (auto& s : me_segments) s = {s.start_ms > offset ? s.start_ms - offset : 0, s.end_ms > offset ? s.end_ms - offset : 0};
  auto outcome = judge_echo_scene(scene, std::move(me_segments));
  outcome.me_levels = std::move(me_levels);
  outcome.me_audio = std::move(me_audio);
  return outcome;
}

}  // namespace fixtures
