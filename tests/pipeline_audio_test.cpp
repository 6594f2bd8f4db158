// The whole pipeline on the private audio server (see support/pulse_server.sh), the real voice
// detector and the tiny random-weight Whisper model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "meeting_capture/pipeline.h"
#include "support/audio_fixtures.h"
#include "support/echo_scene.h"
#include "support/process.h"
#include "support/pulse_devices.h"
#include "support/test_models.h"
#include "support/whole_text.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Answers each segment with the text `answer` gives for its samples.
class AnsweringProvider final : public mc::TranscriptionProvider {
 public:
  explicit AnsweringProvider(std::function<std::string(std::span<const float>)> answer) : answer_(std::move(answer)) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    return fixtures::whole_text(answer_(samples), samples);
  }

 private:
  std::function<std::string(std::span<const float>)> answer_;
};

// The real models and voice detector, with each segment answered by `answer` (given the channel).
mc::CaptureParams answering_params(std::function<std::string(mc::Channel, std::span<const float>)> answer) {
  mc::CaptureParams params;
  fixtures::whole_text_calls(params);
  params.model_path = fixtures::tiny_whisper_model();
  params.vad_model_path = fixtures::silero_model();
  params.language = "de";
  params.create_provider = [answer = std::move(answer)](const mc::TranscriptionModel&, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    return std::make_unique<AnsweringProvider>([answer, channel](std::span<const float> samples) { return answer(channel, samples); });
  };
  return params;
}

std::string spans(const std::vector<fixtures::Span>& list) {
  std::string text;
  for (const auto& s : list) text += " " + std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms);
  return text;
}

}  // namespace

TEST(PipelineOnAudioServer, SpeechOnEachSideLandsOnItsChannel) {
  const fs::path wav = fs::temp_directory_path() / ("brevora-pipeline-" + std::to_string(::getpid()) + ".wav");
  ASSERT_TRUE(fixtures::write_german_speech_wav("Guten Morgen zusammen. Wir fangen mit dem ersten Punkt an.", wav));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<mc::CaptureEvent> events;
  std::vector<std::pair<mc::Channel, std::uint64_t>> segments;  // channel, samples

  mc::CaptureParams params;
  fixtures::whole_text_calls(params);
  params.model_path = fixtures::tiny_whisper_model();
  params.vad_model_path = fixtures::silero_model();
  params.language = "de";
  auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    changed.notify_all();
  });
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  const auto since_start = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - capture->started_at()).count());
  };

  std::this_thread::sleep_for(300ms);
  const auto others_from = since_start();
  ASSERT_EQ(fixtures::run_command("paplay -d meeting_out " + wav.string()), 0);
  const auto others_to = since_start();
  std::this_thread::sleep_for(800ms);
  const auto me_from = since_start();
  ASSERT_EQ(fixtures::run_command("paplay -d mic_feed " + wav.string()), 0);
  const auto me_to = since_start();
  std::this_thread::sleep_for(800ms);
  std::move(*capture).stop();
  // Levels come from the ingest thread, which stop() has just joined.
  const double seconds = static_cast<double>(since_start()) / 1000.0;

  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 600s,  // generous: sanitizer builds are slow
                                [&] {
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
             return std::holds_alternative<mc::CaptureEvent::ChannelFinished>(e.value);
           }) == 2;
  }));
  fs::remove(wav);

  std::uint64_t last_start[2] = {0, 0};
  std::size_t transcripts[2] = {0, 0}, levels[2] = {0, 0}, finished[2] = {0, 0};
  for (const auto& e : events) {
    if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&e.value)) {
      const auto c = static_cast<int>(t->segment.channel);
      EXPECT_EQ(finished[c], 0u);
      EXPECT_GE(t->segment.start_ms, last_start[c]);  // segment order per channel
      last_start[c] = t->segment.start_ms;
      ++transcripts[c];
      // Each side speaks only while its sentence plays (segments may begin in the silence before).
      const auto [from, to] = t->segment.channel == mc::Channel::Others ? std::pair{others_from, others_to}
                                                                        : std::pair{me_from, me_to};
      EXPECT_GT(t->segment.end_ms, from);
      EXPECT_LE(t->segment.start_ms, to);
    } else if (const auto* l = std::get_if<mc::CaptureEvent::Level>(&e.value)) {
      ++levels[static_cast<int>(l->channel)];
    } else if (const auto* f = std::get_if<mc::CaptureEvent::ChannelFinished>(&e.value)) {
      ++finished[static_cast<int>(f->channel)];
    }
  }
  EXPECT_EQ(finished[0], 1u);
  EXPECT_EQ(finished[1], 1u);
  EXPECT_GT(transcripts[0], 0u);
  EXPECT_GT(transcripts[1], 0u);
  // At most one level per 100 ms and channel, and a steady flow of them while the capture ran.
  for (auto n : levels) {
    EXPECT_LE(static_cast<double>(n), seconds * 10.0 + 2.0);
    EXPECT_GE(static_cast<double>(n), seconds * 5.0);
  }
  EXPECT_TRUE(std::holds_alternative<mc::CaptureEvent::ChannelFinished>(events.back().value));
}

// The loudspeakers heard by the microphone, for real: the server's own loopback carries what the
// system output plays into the microphone's sink (its latency is the delay) while the user's
// voice plays into it too. The loopback keeps the latency it starts with: left to adjust its rate,
// it bends the echo path whenever the machine is busy, as no speaker and microphone do, and on a
// loaded machine echo leaked through seconds after the canceller had converged.
TEST(PipelineOnAudioServer, EchoOfTheSystemOutputIsCancelledLive) {
  const auto scene = fixtures::make_echo_scene({});
  const fs::path others = fs::temp_directory_path() / ("brevora-live-others-" + std::to_string(::getpid()) + ".wav");
  const fs::path user = fs::temp_directory_path() / ("brevora-live-user-" + std::to_string(::getpid()) + ".wav");
  fixtures::write_wav16k(others, scene.others);
  fixtures::write_wav16k(user, scene.user);
  const fs::path module_file = fs::temp_directory_path() / ("brevora-loopback-" + std::to_string(::getpid()));
  ASSERT_EQ(fixtures::run_command("pactl load-module module-loopback source=meeting_out.monitor sink=mic_feed "
                                  "latency_msec=60 adjust_time=0 source_dont_move=true sink_dont_move=true > " + module_file.string()),
            0);
  std::string module;
  std::ifstream(module_file) >> module;
  // About -13 dB: speakers a little quieter than the user's own voice.
  fixtures::run_command("pactl set-sink-input-volume $(pactl list sink-inputs | awk '/^Sink Input #/ {id = substr($3, 2)} "
                        "/Owner Module: " + module + "$/ {print id}') 60%");

  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "canceller on" : "canceller off");
    mc::CaptureParams params;
    params.echo_cancellation = cancel;
    const auto outcome = fixtures::capture_echo_scene(scene, std::move(params), [&](mc::MeetingCapture& capture) {
      std::this_thread::sleep_for(300ms);
      const auto offset = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - capture.started_at()).count());
      EXPECT_EQ(fixtures::run_command("paplay -d meeting_out " + others.string() + " & paplay -d mic_feed " +
                                      user.string() + "; wait"),
                0);
      std::this_thread::sleep_for(500ms);
      std::move(capture).stop();
      return offset;
    });
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    std::printf("live, canceller %s: echo-only %.1f s, as \"me\" %.1f s in %d segments; utterances covered %d/%zu\n",
                cancel ? "on" : "off", outcome->echo_only_seconds, outcome->echo_seconds_as_me, outcome->echo_segments,
                outcome->utterances_covered, scene.user_utterances.size());
    std::printf("  \"me\" segments:%s\n  user:%s\n  echo only:%s\n", spans(outcome->me_segments).c_str(),
                spans(scene.user_utterances).c_str(), spans(scene.echo_only).c_str());
    if (!cancel) {
      EXPECT_GT(outcome->echo_seconds_as_me, 0.5 * outcome->echo_only_seconds);
    } else {
      // From the first sentence on, and after the user talked over the other side.
      EXPECT_LE(outcome->echo_span_seconds_as_me.front(), 0.5);
      for (const auto i : scene.after_double_talk) EXPECT_LE(outcome->echo_span_seconds_as_me[i], 0.5) << "span " << i;
      EXPECT_LE(outcome->echo_seconds_as_me, 0.1 * outcome->echo_only_seconds);
    }
    EXPECT_EQ(outcome->utterances_covered, static_cast<int>(scene.user_utterances.size()));
  }
  fixtures::run_command("pactl unload-module " + module);
  fs::remove(others);
  fs::remove(user);
  fs::remove(module_file);
}

// Independent noise on both channels at the same level, no echo path: the microphone's level is
// its own from the first second. (The canceller once began by taking the whole far end for echo and
// read the microphone at -80 dB for as long as the far end played at its level.)
TEST(PipelineOnAudioServer, AMicrophoneWithoutAnEchoPathKeepsItsLevelLive) {
  // A server of its own: nothing another test left on the shared one (a module, a stream) can give
  // the microphone an echo path.
  fixtures::PrivateAudioServer server("pipeline-no-echo");
  ASSERT_TRUE(server.up());
  constexpr double kNoiseRms = 0.01;  // -40 dBFS
  fixtures::EchoScene scene;
  scene.others = fixtures::white_noise(15 * 16000, -40.0, 2);
  scene.user = fixtures::white_noise(15 * 16000, -40.0, 1);
  scene.me = scene.user;
  const fs::path others = fs::temp_directory_path() / ("brevora-noise-others-" + std::to_string(::getpid()) + ".wav");
  const fs::path user = fs::temp_directory_path() / ("brevora-noise-user-" + std::to_string(::getpid()) + ".wav");
  fixtures::write_wav16k(others, scene.others);
  fixtures::write_wav16k(user, scene.user);
  const auto outcome = fixtures::capture_echo_scene(scene, {}, [&](mc::MeetingCapture& capture) {
    std::this_thread::sleep_for(300ms);
    // Deep buffers: two players starved at the same moment on a loaded machine leave silent holes
    // in both streams at once, and holes both streams share are an echo to any detector.
    EXPECT_EQ(fixtures::run_command("paplay --latency-msec=400 -d meeting_out " + others.string() +
                                    " & paplay --latency-msec=400 -d mic_feed " + user.string() + "; wait"),
              0);
    std::move(capture).stop();
    return std::uint64_t{0};
  });
  fs::remove(others);
  fs::remove(user);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  // The levels while both played (every 100 ms), a second at a time: the median of each, as a
  // single block may be short or carry a hole the server filled with silence under load.
  std::vector<double> playing;
  std::ranges::copy_if(outcome->me_levels, std::back_inserter(playing), [](double level) { return level > 1e-6; });
  ASSERT_GE(playing.size(), 100u);
  std::vector<double> per_second;
  for (std::size_t at = 0; at + 10 <= playing.size(); at += 10) {
    std::vector<double> second(playing.begin() + static_cast<std::ptrdiff_t>(at), playing.begin() + static_cast<std::ptrdiff_t>(at + 10));
    std::ranges::nth_element(second, second.begin() + 5);
    per_second.push_back(second[5]);
  }
  std::printf("\"me\" level per second while both played (median):");
  for (const double level : per_second) std::printf(" %.4f", level);
  std::printf("\n");
  // The first ten seconds: the noise as played, give or take the server's rounding (it was 0.0001).
  for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(per_second[i], kNoiseRms, 0.3 * kNoiseRms) << "second " << i;
}

// The microphone is unplugged while the user speaks and another is plugged in a second later:
// what the first one heard ends as a segment of its own, and speech into the second one carries
// the time it was spoken (the gap is not lost from the time line).
TEST(PipelineOnAudioServer, SegmentsDoNotSpanAMicrophoneSwitch) {
  fixtures::PrivateAudioServer server("pipeline-switch");
  ASSERT_TRUE(server.up());
  const auto first = fixtures::german_speech("Guten Morgen zusammen, wir fangen mit dem ersten Punkt der Tagesordnung an.");
  const auto second = fixtures::german_speech("Jetzt höre ich euch über das Headset.");

  std::mutex mutex;
  std::vector<std::vector<float>> heard;  // what the "me" transcriber was given, in order
  std::vector<mc::TranscriptSegment> transcripts;
  std::atomic<int> finished = 0;
  auto params = answering_params([&](mc::Channel channel, std::span<const float> samples) {
    std::lock_guard lock(mutex);
    if (channel == mc::Channel::Me) heard.emplace_back(samples.begin(), samples.end());
    return "Satz " + std::to_string(heard.size());
  });
  auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent e) {
    if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&e.value)) {
      std::lock_guard lock(mutex);
      if (t->segment.channel == mc::Channel::Me) transcripts.push_back(t->segment);
    }
    if (std::holds_alternative<mc::CaptureEvent::ChannelFinished>(e.value)) ++finished;
  });
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  const auto started_at = capture->started_at();
  const auto since_start = [&] {
    return std::chrono::duration<double, std::milli>(mc::CaptureClock::now() - started_at).count();
  };

  std::this_thread::sleep_for(300ms);
  std::optional<double> first_heard;
  std::thread speaking([&] { first_heard = fixtures::play_heard_at("mic_feed", first, started_at); });
  std::this_thread::sleep_for(1500ms);  // mid-sentence
  const double switched_at = since_start();
  ASSERT_TRUE(server.remove("mic"));
  speaking.join();
  ASSERT_TRUE(server.add_microphone("headset_mic", "headset_feed"));
  std::this_thread::sleep_for(500ms);
  const auto second_heard = fixtures::play_heard_at("headset_feed", second, started_at);
  std::this_thread::sleep_for(800ms);
  std::move(*capture).stop();
  for (int i = 0; i < 6000 && finished < 2; ++i) std::this_thread::sleep_for(100ms);  // slow sanitizer builds
  ASSERT_EQ(finished, 2);
  ASSERT_TRUE(first_heard && second_heard);

  std::lock_guard lock(mutex);
  ASSERT_EQ(heard.size(), transcripts.size());
  const double second_onset = *second_heard + fixtures::sound_onset_ms(second).value_or(0.0);
  bool second_found = false;
  for (std::size_t i = 0; i < transcripts.size(); ++i) {
    const auto& t = transcripts[i];
    SCOPED_TRACE("segment " + std::to_string(t.start_ms) + "-" + std::to_string(t.end_ms) + " ms");
    // Before the switch or after it, never across: the first microphone's audio ends at the switch.
    if (static_cast<double>(t.start_ms) < switched_at) {
      EXPECT_LT(static_cast<double>(t.end_ms), switched_at + 500.0);
      continue;
    }
    const auto onset = fixtures::sound_onset_ms(heard[i]);
    if (!onset || second_found) continue;
    second_found = true;
    EXPECT_NEAR(static_cast<double>(t.start_ms) + *onset, second_onset, 50.0);
  }
  EXPECT_TRUE(second_found);
  EXPECT_FALSE(transcripts.empty());
  EXPECT_LT(static_cast<double>(transcripts.front().start_ms), switched_at);
}

// A suspended machine or a hung audio server: the server answers nothing for 20 s. The capture
// goes on afterwards on both channels, the gap stays a gap on the time line, and what was said
// before it is transcribed once.
TEST(PipelineOnAudioServer, AFrozenServerIsAGapNotAnEnd) {
  fixtures::PrivateAudioServer server("pipeline-freeze");
  ASSERT_TRUE(server.up());
  // Each turn: the user, then the other side in another voice (never both at once, which the echo
  // canceller would rightly take for an echo).
  const std::vector<float> turns[2][2] = {
      {fixtures::german_speech("Wir sprechen zuerst über den Bericht."),
       fixtures::german_speech("Der Bericht ist seit gestern fertig.", "de+m3")},
      {fixtures::german_speech("Nach der Pause geht es weiter mit den Terminen."),
       fixtures::german_speech("Der nächste Termin ist am Montag.", "de+m3")}};

  std::mutex mutex;
  std::vector<mc::TranscriptSegment> transcripts;
  std::atomic<int> finished = 0;
  auto params = answering_params([](mc::Channel, std::span<const float>) { return std::string("Satz"); });
  auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent e) {
    std::lock_guard lock(mutex);
    if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&e.value)) transcripts.push_back(t->segment);
    if (std::holds_alternative<mc::CaptureEvent::ChannelFinished>(e.value)) ++finished;
  });
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  const auto started_at = capture->started_at();
  const auto since_start = [&] {
    return std::chrono::duration<double, std::milli>(mc::CaptureClock::now() - started_at).count();
  };
  // The onset of the speech on each channel, in ms of the capture.
  std::optional<double> onsets[2][2];
  const auto speak = [&](int turn) {
    const char* sinks[2] = {"mic_feed", "meeting_out"};
    for (int c = 0; c < 2; ++c) {
      const auto heard = fixtures::play_heard_at(sinks[c], turns[turn][c], started_at);
      if (!heard) return false;
      onsets[turn][c] = *heard + fixtures::sound_onset_ms(turns[turn][c]).value_or(0.0);
      std::this_thread::sleep_for(500ms);
    }
    return true;
  };

  // Each turn comes well over the segmenter's lead (about a second) into its time line, so that
  // its segment opens the whole lead before it. (The first came 0.8 s after the start, which cut
  // its lead short, against a full one after the gap: whether the two stayed within the tolerance
  // depended on how long the start and the thaw took on a busy machine.)
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(speak(0));
  std::this_thread::sleep_for(1500ms);
  const double frozen_at = since_start();
  server.freeze();
  std::this_thread::sleep_for(20s);
  server.thaw();
  const double thawed_at = since_start();
  std::printf("frozen from %.0f to %.0f ms\n", frozen_at, thawed_at);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(speak(1));
  std::this_thread::sleep_for(1500ms);
  std::move(*capture).stop();
  for (int i = 0; i < 6000 && finished < 2; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(finished, 2);

  std::lock_guard lock(mutex);
  for (auto channel : {mc::Channel::Me, mc::Channel::Others}) {
    SCOPED_TRACE(std::string(mc::json_name(channel)));
    const auto c = static_cast<int>(channel);
    std::printf("%s: speech heard at %.0f and %.0f ms\n", std::string(mc::json_name(channel)).c_str(), *onsets[0][c], *onsets[1][c]);
    int before_gap = 0, after_gap = 0;
    std::uint64_t last_end = 0;
    // How far before the heard speech the detector opens a segment, before the gap and after.
    std::optional<double> lead[2];
    for (const auto& t : transcripts) {
      if (t.channel != channel) continue;
      const int turn = static_cast<double>(t.start_ms) < thawed_at - 1000 ? 0 : 1;
      if (!lead[turn]) lead[turn] = *onsets[turn][c] - static_cast<double>(t.start_ms);
      std::printf("%s %llu-%llu ms\n", std::string(mc::json_name(channel)).c_str(),
                  static_cast<unsigned long long>(t.start_ms), static_cast<unsigned long long>(t.end_ms));
      // Nothing twice: the segments of a channel follow one another (the 300 ms overlap of a cut aside).
      EXPECT_GE(t.start_ms + 300, last_end);
      last_end = t.end_ms;
      // Nothing is placed in the gap: the server delivered nothing then.
      EXPECT_FALSE(t.start_ms > frozen_at + 500 && t.end_ms < thawed_at) << t.start_ms << "-" << t.end_ms;
      if (static_cast<double>(t.end_ms) <= frozen_at + 500) ++before_gap;
      if (static_cast<double>(t.start_ms) >= thawed_at) ++after_gap;
    }
    EXPECT_GT(before_gap, 0) << "what was said before the gap";
    EXPECT_GT(after_gap, 0) << "the capture records on after the gap";
    ASSERT_TRUE(lead[0] && lead[1]);
    // The time line stays true: speech after the gap is placed where it was heard.
    EXPECT_NEAR(*lead[1], *lead[0], 150.0);
  }
}
