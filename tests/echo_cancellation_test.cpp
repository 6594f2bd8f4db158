// The microphone without the loudspeakers: the canceller's own contract, and whole scenes of a
// meeting heard through speakers played through the pipeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <span>
#include <unistd.h>

#include "echo/echo_canceller.h"
#include "spool/pcm16.h"
#include "support/audio_fixtures.h"
#include "support/canceller_run.h"
#include "support/echo_scene.h"

namespace mc = meeting_capture;
using mc::detail::EchoCanceller;
using mc::detail::EchoDelayEstimator;

TEST(EchoCanceller, WithoutSoundFromTheSpeakersTheMicrophonePassesUntouched) {
  auto me = fixtures::german_speech("Ich habe ein Headset auf, hier gibt es kein Echo.", "de+f3");
  const auto quiet = fixtures::silence(me.size() + 3000);
  for (const auto* others : {static_cast<const std::vector<float>*>(nullptr), &quiet}) {
    SCOPED_TRACE(others ? "silent system output" : "no system output");
    const auto out = fixtures::run_canceller(me, others);
    ASSERT_TRUE(out.has_value());
    // Every chunk in order, with its own stamp and length, and every sample as it was.
    const auto in = fixtures::device_blocks(me, mc::Channel::Me);
    ASSERT_EQ(out->size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ((*out)[i].timestamp_ms, in[i].timestamp_ms);
      EXPECT_EQ((*out)[i].channel, mc::Channel::Me);
      ASSERT_EQ((*out)[i].samples, in[i].samples) << "chunk " << i;
    }
  }
}

TEST(EchoCanceller, RemovesTheEchoOfWhatTheSpeakersPlay) {
  const auto others = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  std::vector<float> me(others.size(), 0.0f);
  fixtures::add_echo(me, others, 960, 0.25f);  // 60 ms, -12 dB
  const auto out = fixtures::cancel_echo(me, others);
  ASSERT_TRUE(out.has_value());
  const auto& cleaned = *out;
  ASSERT_EQ(cleaned.size(), me.size());
  // A perfectly cancelled digital echo once made the suppressor divide zero by zero.
  EXPECT_TRUE(std::ranges::all_of(cleaned, [](float x) { return std::isfinite(x); }));
  // After the first seconds, in which it learns the path.
  const auto energy = [](const std::vector<float>& x, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return sum;
  };
  const double removed_db = 10 * std::log10(energy(me, 5 * 16000) / energy(cleaned, 5 * 16000));
  std::printf("echo reduced by %.1f dB\n", removed_db);
  EXPECT_GT(removed_db, 15.0);
}

// The canceller never puts sound in: not its dither or comfort noise into digital silence, not more
// energy into the user's own words. Where the microphone hears nothing of the speakers (a silent
// microphone, a headset), it passes what was heard sample for sample once it has heard that.
TEST(EchoCanceller, NeverAddsSound) {
  const auto far = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  const auto user = fixtures::german_speech("Ja, das mache ich.", "de+f3");
  std::vector<float> headset(far.size(), 0.0f);  // the user's turn in the middle, digital zero around it
  std::ranges::copy(user, headset.begin() + static_cast<std::ptrdiff_t>(far.size() / 3));
  auto speakers = headset;  // the same turn over the echo of the far end
  fixtures::add_echo(speakers, far, 960, 0.25f);
  struct Case {
    const char* name;
    std::vector<float> me;
    bool echo_path;
  };
  const Case cases[] = {
      {"a silent microphone and a loud far end", std::vector<float>(far.size(), 0.0f), false},
      {"a headset: the user's turn, no echo path", headset, false},
      {"speakers: the user's turn over the echo", speakers, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cancelled = fixtures::cancel_echo(c.me, far);
    ASSERT_TRUE(cancelled.has_value());
    const auto& out = *cancelled;
    ASSERT_EQ(out.size(), c.me.size());
    // The canceller's 10 ms frames: silent ones stay exactly silent, and none carries more energy
    // than the microphone heard.
    for (std::size_t frame = 0; frame < out.size(); frame += 160) {
      double heard = 0, left = 0;
      for (std::size_t i = frame; i < std::min(out.size(), frame + 160); ++i) {
        heard += double(c.me[i]) * c.me[i];
        left += double(out[i]) * out[i];
      }
      ASSERT_LE(left, heard * (1.0 + 1e-5)) << "frame at " << frame;
      if (heard == 0.0) {
        ASSERT_EQ(left, 0.0) << "frame at " << frame;
      }
    }
    if (!c.echo_path) {
      // From the user's turn on (the far end has talked for two seconds by then): as heard.
      const auto from = static_cast<std::ptrdiff_t>(far.size() / 3);
      EXPECT_TRUE(std::equal(out.begin() + from, out.end(), c.me.begin() + from));
    }
  }
}

// The delay estimate on the meeting scene with the two clocks apart: at the end of every stretch
// where the other side talks alone, it is near where the echo has drifted to, close enough that
// the echo lies inside the canceller's filter (lined up 20 ms into its 48 ms). It once stayed where
// the user's turns had left it, 25 ms off and more, and the rest of the meeting leaked.
TEST(EchoDelayEstimator, FollowsTheEchoThroughEveryTurn) {
  const fixtures::EchoPath paths[] = {{120, -12.0, -1.0}, {250, -6.0, -1.0}, {60, -6.0, 1.0}};
  for (const auto& path : paths) {
    SCOPED_TRACE(testing::Message() << path.delay_ms << " ms, " << path.drift_ms_per_s << " ms/s");
    const auto scene = fixtures::make_echo_scene(path);
    EchoDelayEstimator estimator;
    std::size_t at = 0;
    for (const auto& span : scene.echo_only) {
      for (const std::size_t end = span.end_ms * 16; at + 160 <= end; at += 160)
        estimator.add(scene.others.data() + at, scene.me.data() + at, 160);
      // The room's reflections put the envelope's peak a few milliseconds after the direct path.
      const double drifted = path.delay_ms + path.drift_ms_per_s * static_cast<double>(at) / 16000.0;
      ASSERT_TRUE(estimator.delay_ms().has_value());
      EXPECT_NEAR(*estimator.delay_ms(), drifted + 3.0, 16.0) << "at " << span.end_ms << " ms";
    }
  }
}

// A late wake-up of the audio thread hands over 120 ms of the system output at once, stamped on
// arrival: the canceller sees the same reference as when it came on time, sample for sample (it
// once filled the gap with silence and then wrote the late samples where they did not belong).
TEST(EchoCanceller, ReferenceLateInBurstsChangesNothing) {
  const auto others = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  std::vector<float> me(others.size(), 0.0f);
  fixtures::add_echo(me, others, 960, 0.25f);
  const auto play = [&](bool bursts) {
    auto canceller = EchoCanceller::create();
    EXPECT_TRUE(canceller.has_value());
    const auto now = mc::CaptureClock::now();
    std::vector<float> out;
    std::vector<mc::AudioChunk> held;
    const auto take = [&](std::vector<mc::AudioChunk> chunks) {
      for (const auto& chunk : chunks) out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
    };
    for (std::size_t at = 0, block = 0; at + 160 <= me.size(); at += 160, ++block) {
      const auto slice = [&](const std::vector<float>& x) {
        return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + 160));
      };
      held.push_back({slice(others), at / 16, mc::Channel::Others});
      // Every second, twelve blocks wait and then arrive together, each stamped with that
      // arrival less its own length.
      const bool waiting = bursts && block % 100 >= 50 && block % 100 < 61;
      if (!waiting) {
        for (auto& chunk : held) {
          chunk.timestamp_ms = at / 16;
          (*canceller)->add_reference(chunk, now);
        }
        held.clear();
      }
      take((*canceller)->process_near({slice(me), at / 16, mc::Channel::Me}, now));
    }
    for (auto& chunk : held) (*canceller)->add_reference(chunk, now);
    take((*canceller)->flush());
    return out;
  };
  const auto on_time = play(false);
  const auto late = play(true);
  ASSERT_EQ(late.size(), on_time.size());
  for (std::size_t i = 0; i < late.size(); ++i) ASSERT_EQ(late[i], on_time[i]) << "sample " << i;
}

namespace {

// The other side talking and the microphone hearing it 60 ms later at -12 dB, drifting 1 ms/s
// (two clocks apart), the user talking in between.
struct EchoRecording {
  std::vector<float> me, others;
};
EchoRecording drifting_echo() {
  EchoRecording r;
  r.others = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  const auto user = fixtures::german_speech("Ja, das mache ich gleich morgen früh.", "de+f3");
  r.others.resize(r.others.size() + user.size() + 16000, 0.0f);
  r.me.assign(r.others.size(), 0.0f);
  std::ranges::copy(user, r.me.end() - static_cast<std::ptrdiff_t>(user.size()));
  fixtures::add_echo(r.me, r.others, 960, 0.25f, 0.001);
  return r;
}

}  // namespace

// The output is a function of the two streams alone: the reference in step with the microphone,
// seconds ahead of it, behind it, or in bursts, gives the same samples. (The clocks were once
// fitted from whatever had arrived when a frame was processed.)
TEST(EchoCanceller, TheSameStreamsGiveTheSameOutputHoweverTheyArrive) {
  const auto recording = drifting_echo();
  const auto near = fixtures::device_blocks(recording.me, mc::Channel::Me);
  const auto far = fixtures::device_blocks(recording.others, mc::Channel::Others);
  // Reference chunks handed over before microphone chunk i, for the reference `lead` chunks ahead.
  const auto ahead_by = [&](std::ptrdiff_t lead) {
    std::vector<std::size_t> sent(near.size());
    for (std::size_t i = 0; i < near.size(); ++i)
      sent[i] = static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(i) + 1 + lead));
    return sent;
  };
  std::vector<std::size_t> bursts(near.size());
  std::uint32_t state = 5;
  for (std::size_t i = 0, sent = 0; i < near.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // Now and then nothing, now and then up to a second's worth at once, never far behind.
    if ((state >> 28) < 5) sent += (state >> 20) % 64;
    sent = std::clamp(sent, i > 40 ? i - 40 : 0, i + 60);
    bursts[i] = sent;
  }
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"in step", ahead_by(0)},
      {"the reference two seconds ahead", ahead_by(140)},
      {"the reference a second behind", ahead_by(-70)},
      {"in bursts either way", bursts},
  };
  const auto first = fixtures::cancel_in_order(near, far, cases[0].order);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), recording.me.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = fixtures::cancel_in_order(near, far, c.order);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), first->size());
    for (std::size_t i = 0; i < out->size(); ++i) ASSERT_EQ((*out)[i], (*first)[i]) << "sample " << i;
  }
}

// Nothing is taken for echo before the microphone has been heard to carry the far end: sound of
// the user's unrelated to the far end passes sample for sample from the first frame, at the far
// end's level and below it. (The gate once began by assuming the whole far end came back, and
// lowered independent noise on both channels to -80 dB for as long as the far end played at it.)
namespace {

// 60 ms of digital silence every 700 ms, at the same moments in each stream it is given to.
std::vector<float> with_holes(std::vector<float> samples) {
  for (std::size_t at = 16 * 300; at < samples.size(); at += 16 * 700)
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(at),
              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + 16 * 60)), 0.0f);
  return samples;
}

}  // namespace

TEST(EchoCanceller, AMicrophoneUnrelatedToTheFarEndPassesUntouched) {
  const auto far_speech = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  auto quiet_user = fixtures::german_speech("Ich sage leise etwas dazu, während du sprichst, und das gehört mir.", "de+f3");
  quiet_user.resize(far_speech.size(), 0.0f);
  const double user_rms = std::sqrt(mc::detail::mean_square(quiet_user));
  for (float& x : quiet_user) x *= static_cast<float>(0.01 / user_rms);  // -40 dBFS
  struct Case {
    const char* name;
    std::vector<float> me, others;
  };
  const Case cases[] = {
      {"independent noise on both channels at -40 dBFS", fixtures::white_noise(20 * 16000, -40.0, 1),
       fixtures::white_noise(20 * 16000, -40.0, 2)},
      {"a quiet user (-40 dBFS) while the far end talks, no echo path", quiet_user, far_speech},
      // Underruns leave holes in both streams at the same moments: no echo for all that. (The delay
      // estimator once took them for one at equal level, and the gate held the microphone's own
      // noise at its floor.)
      {"independent noise at -40 dBFS with dropouts both streams share", with_holes(fixtures::white_noise(20 * 16000, -40.0, 3)),
       with_holes(fixtures::white_noise(20 * 16000, -40.0, 4))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = fixtures::cancel_echo(c.me, c.others);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), c.me.size());
    for (std::size_t i = 0; i < out->size(); ++i) ASSERT_EQ((*out)[i], c.me[i]) << "sample " << i;
  }
}

namespace {

// The system output in device blocks, those from `from_ms` for `pause_ms` never delivered and the
// first after them marked `resumed`, as its delivery marks it.
std::vector<mc::AudioChunk> paused_output(const std::vector<float>& others, std::uint64_t from_ms,
                                          std::uint64_t pause_ms) {
  std::vector<mc::AudioChunk> far;
  for (auto& chunk : fixtures::device_blocks(others, mc::Channel::Others)) {
    if (chunk.timestamp_ms >= from_ms && chunk.timestamp_ms < from_ms + pause_ms) continue;
    chunk.resumed = !far.empty() && far.back().timestamp_ms < from_ms && chunk.timestamp_ms >= from_ms;
    far.push_back(std::move(chunk));
  }
  return far;
}

// The scene's own measure (the pipeline's voice detector) on what the canceller makes of its
// microphone with `far` as the reference, each stream's chunks handed over as their time comes:
// none of the other side's sentences becomes "me", and every turn of the user stays.
void expect_no_echo_as_me(const fixtures::EchoScene& scene, const std::vector<mc::AudioChunk>& far) {
  const auto near = fixtures::device_blocks(scene.me, mc::Channel::Me);
  std::vector<std::size_t> sent(near.size());
  for (std::size_t i = 0, k = 0; i < near.size(); ++i) {
    while (k < far.size() && far[k].timestamp_ms <= near[i].timestamp_ms) ++k;
    sent[i] = k;
  }
  auto out = fixtures::cancel_in_order(near, far, sent);
  ASSERT_TRUE(out.has_value());
  auto cancelled = scene;
  cancelled.me = std::move(*out);
  const auto outcome = fixtures::run_echo_scene(cancelled, false);
  for (std::size_t i = 0; i < scene.echo_only.size(); ++i)
    EXPECT_LE(outcome.echo_span_seconds_as_me[i], 0.3) << "span " << i << " at " << scene.echo_only[i].start_ms << " ms";
  EXPECT_EQ(outcome.utterances_covered, static_cast<int>(scene.user_utterances.size()));
}

}  // namespace

// The system output stops delivering while nothing plays (a monitor whose sink went idle) and comes
// back with its chunks stamped at their true time: what follows is read at that time at once, and
// none of the other side's later sentences becomes "me". (Counting on from before the pause read
// the reference shifted by it until the clock noticed, 2-3 s later.)
TEST(EchoCanceller, AReferencePauseIsAGap) {
  fixtures::SceneScript script;
  script.turns = {
      {false, "Guten Morgen zusammen, ich fange heute mit dem Stand der Planung an.", 1000},
      {false, "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus.", 800},
      {false, "Die Zahlen kommen nächste Woche, spätestens am Freitag.", 6500},
      {true, "Danke, das klingt gut, ich habe noch eine Frage dazu.", 1200},
      {false, "Gut, dann machen wir mit dem zweiten Punkt weiter, dem Budget für das nächste Jahr.", 1000},
      {false, "Am Montag um zehn Uhr, ich schicke euch gleich die Einladung.", 1000},
  };
  const auto scene = fixtures::make_echo_scene({120, -6.0}, script);
  ASSERT_EQ(scene.echo_only.size(), 5u);
  const std::uint64_t pause_from_ms = scene.echo_only[1].end_ms + 600;  // the room has gone quiet
  for (const std::uint64_t pause_ms : {300u, 5000u}) {
    SCOPED_TRACE(pause_ms);
    expect_no_echo_as_me(scene, paused_output(scene.others, pause_from_ms, pause_ms));
  }
}

// The system output moves to other speakers while nobody talks (a Bluetooth speaker connects):
// its stream resumes 300 ms later and marked so, and the echo now comes 200 ms late and louder
// instead of 60 ms. None of the other side's later sentences becomes "me".
TEST(EchoCanceller, FollowsTheEchoAcrossASwitchOfTheSpeakers) {
  const auto before = fixtures::make_echo_scene({60, -12.0});
  const auto after = fixtures::make_echo_scene({200, -6.0});
  ASSERT_EQ(before.others, after.others);
  // Between the first two sentences of the other side alone and the rest.
  const std::uint64_t switch_ms = before.echo_only[1].end_ms + 600;
  auto scene = before;
  std::copy(after.me.begin() + static_cast<std::ptrdiff_t>(switch_ms * 16), after.me.end(),
            scene.me.begin() + static_cast<std::ptrdiff_t>(switch_ms * 16));
  expect_no_echo_as_me(scene, paused_output(scene.others, switch_ms, 300));
}

// Played through WAV files, as fast as the pipeline takes them, with the real voice detector: the
// canceller holds from the other side's first sentence on, through the user talking over them, and
// with the two clocks apart (the echo drifting a millisecond per second over the minute).
TEST(EchoScene, TheOtherSidesVoiceFromTheSpeakersIsNoLongerMe) {
  struct Case {
    const char* name;
    fixtures::EchoPath path;
  };
  const Case cases[] = {
      {"laptop speakers", {120, -6.0}},
      {"a Bluetooth speaker", {250, -12.0}},
      {"close and loud", {30, -6.0}},
      {"clocks apart: the echo 1 ms/s earlier", {60, -6.0, -1.0}},
      {"clocks apart: the echo 1 ms/s later", {40, -10.0, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scene = fixtures::make_echo_scene(c.path);
    const auto on = fixtures::run_echo_scene(scene, true);
    std::printf("%s: echo-only %.1f s, as \"me\" %.1f s (%d segments), first sentence %.1f s; utterances covered %d/%zu\n",
                c.name, on.echo_only_seconds, on.echo_seconds_as_me, on.echo_segments, on.echo_span_seconds_as_me.front(),
                on.utterances_covered, scene.user_utterances.size());
    if (&c == &cases[0]) {
      // Without the canceller the scene shows the fault: the other side's words become "me".
      const auto off = fixtures::run_echo_scene(scene, false);
      EXPECT_GT(off.echo_seconds_as_me, 0.5 * off.echo_only_seconds);
      EXPECT_GE(off.echo_segments, 3);
    }
    // Not a word of any sentence of the other side: the first, while the canceller learns the
    // path; those after the user talked over them; those after the user's own turns.
    ASSERT_EQ(scene.after_double_talk.size(), 2u);
    for (std::size_t i = 0; i < on.echo_span_seconds_as_me.size(); ++i)
      EXPECT_LE(on.echo_span_seconds_as_me[i], 0.3) << "span " << i;
    // And every utterance of the user is still there, those spoken over the other side too.
    EXPECT_EQ(on.utterances_covered, static_cast<int>(scene.user_utterances.size()));
  }
}

// The same two files give the same "me" every run: five runs side by side as fast as the pipeline
// takes them (the machine as loaded as in use) and one in real time, for a fixed echo path and two
// drifting ones. (Whether the microphone waited for its reference once depended on the wall clock
// and on how the two sources' threads happened to interleave: 2 of 31 scenes gave one result.)
TEST(EchoScene, TheSameFilesGiveTheSameMeEveryRun) {
  const fixtures::EchoPath paths[] = {{120, -6.0}, {250, -12.0, -1.0}, {120, -12.0, 1.0}};
  std::vector<fixtures::EchoScene> scenes;
  for (const auto& path : paths) scenes.push_back(fixtures::make_echo_scene(path));
  std::vector<const fixtures::EchoScene*> all;
  for (const auto& scene : scenes) all.push_back(&scene);
  const auto real_time = fixtures::run_echo_scenes_side_by_side(all, true);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << paths[i].delay_ms << " ms, " << paths[i].drift_ms_per_s << " ms/s");
    ASSERT_FALSE(real_time[i].me_segments.empty());
    const auto fast = fixtures::run_echo_scenes_side_by_side(std::vector<const fixtures::EchoScene*>(5, &scenes[i]), false);
    for (std::size_t run = 0; run < fast.size(); ++run) EXPECT_TRUE(fixtures::same_me(fast[run], real_time[i])) << "run " << run;
  }
}

// Where the microphone hears nothing of the speakers, what it heard goes on untouched: a digitally
// silent microphone stays exactly silent whatever the other side plays, and a headset user's words
// reach the transcriber sample for sample, those spoken over the other side too.
TEST(EchoScene, WithoutAnEchoPathTheMicrophoneGoesOnUntouched) {
  auto headset = fixtures::make_echo_scene({0, -std::numeric_limits<double>::infinity()});
  auto silent = headset;
  silent.me.assign(silent.me.size(), 0.0f);
  for (const auto* scene : {&silent, &headset}) {
    SCOPED_TRACE(scene == &silent ? "a silent microphone" : "a headset");
    const auto on = fixtures::run_echo_scene(*scene, true);
    ASSERT_FALSE(on.me_levels.empty());
    if (scene == &silent) {
      EXPECT_TRUE(std::ranges::all_of(on.me_levels, [](double level) { return level == 0.0; }));
      EXPECT_TRUE(on.me_audio.empty());
      continue;
    }
    EXPECT_EQ(on.utterances_covered, static_cast<int>(scene->user_utterances.size()));
    // Each transcribed segment is a stretch of the microphone's samples exactly as it took them
    // (as the 16-bit file holds them, in the capture's one quantisation).
    const auto file = std::filesystem::temp_directory_path() / ("brevora-headset-" + std::to_string(::getpid()) + ".wav");
    fixtures::write_wav16k(file, scene->me);
    const auto heard = mc::detail::to_float(mc::detail::quantise(fixtures::read_wav(file).samples));
    std::filesystem::remove(file);
    // (Looked for where the segment's stamp puts it: searching the whole scene for a stretch that
    // begins with a second of digital silence takes minutes in a sanitizer build.)
    ASSERT_FALSE(on.me_audio.empty());
    ASSERT_EQ(on.me_audio.size(), on.me_segments.size());
    for (std::size_t i = 0; i < on.me_audio.size(); ++i) {
      const auto& audio = on.me_audio[i];
      const auto stamped = static_cast<std::ptrdiff_t>(on.me_segments[i].start_ms * 16);
      bool found = false;
      for (std::ptrdiff_t at = std::max<std::ptrdiff_t>(0, stamped - 48); at <= stamped + 48 && !found; ++at)
        found = at + static_cast<std::ptrdiff_t>(audio.size()) <= static_cast<std::ptrdiff_t>(heard.size()) &&
                std::equal(audio.begin(), audio.end(), heard.begin() + at);
      EXPECT_TRUE(found) << "segment at " << on.me_segments[i].start_ms << " ms";
    }
  }
}
