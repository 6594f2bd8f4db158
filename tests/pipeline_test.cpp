#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "meeting_capture/pipeline.h"
#include "support/audio_fixtures.h"
#include "support/manual_sources.h"
#include "support/test_models.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every event of a capture, in arrival order.
class EventLog {
 public:
  mc::EventCallback callback() {
    return [this](mc::CaptureEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
      changed_.notify_all();
    };
  }
  // Waits until both channels have finished; false on time-out.
  bool wait_finished(std::chrono::seconds timeout = 600s) {  // generous: sanitizer builds are slow
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count<mc::CaptureEvent::ChannelFinished>() == 2; });
  }
  std::vector<mc::CaptureEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <typename T>
  std::vector<T> of() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const auto& e : events_)
      if (const auto* v = std::get_if<T>(&e.value)) out.push_back(*v);
    return out;
  }

 private:
  template <typename T>
  std::size_t count() const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                  [](const auto& e) { return std::holds_alternative<T>(e.value); }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<mc::CaptureEvent> events_;
};

struct SeenSegment {
  mc::Channel channel;
  std::size_t samples;
};

// A provider that records what it was given and answers from a script.
class ScriptedProvider final : public mc::TranscriptionProvider {
 public:
  using Script = std::function<mc::Result<std::string>(int call)>;
  ScriptedProvider(mc::Channel channel, Script script, std::mutex& mutex, std::vector<SeenSegment>& seen)
      : channel_(channel), script_(std::move(script)), mutex_(mutex), seen_(seen) {}
  mc::Result<std::string> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({channel_, samples.size()});
    return script_(calls_++);
  }

 private:
  mc::Channel channel_;
  Script script_;
  std::mutex& mutex_;
  std::vector<SeenSegment>& seen_;
  int calls_ = 0;
};

struct Harness {
  std::shared_ptr<fixtures::ManualSources> sources = std::make_shared<fixtures::ManualSources>();
  EventLog log;
  std::mutex mutex;
  std::vector<SeenSegment> seen;

  mc::CaptureParams params(ScriptedProvider::Script script = [](int call) {
    return mc::Result<std::string>("Satz Nummer " + std::to_string(call + 1));
  }) {
    mc::CaptureParams p;
    p.model_path = fixtures::tiny_whisper_model();
    p.vad_model_path = fixtures::silero_model();
    p.language = "de";
    p.sources = sources;
    p.create_provider = [this, script](const mc::WhisperModel&, mc::Channel channel)
        -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      return std::make_unique<ScriptedProvider>(channel, script, mutex, seen);
    };
    return p;
  }
};

std::vector<float> speech() {
  static const auto s = fixtures::german_speech("Wir besprechen jetzt die Zahlen des letzten Quartals.");
  return s;
}

int count_entries(const char* dir) {
  return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(Rms, Table) {
  const std::pair<std::vector<float>, float> cases[] = {
      {{}, 0.0f},
      {std::vector<float>(100, 0.5f), 0.5f},
      {std::vector<float>(100, 2.0f), 1.0f},
      {{3.0f, -4.0f}, 1.0f},
      {{0.3f, -0.4f}, std::sqrt(0.125f)},
  };
  for (const auto& [samples, level] : cases) EXPECT_FLOAT_EQ(mc::rms(samples), level);
}

TEST(MeetingCapture, StopFlushesSpeechButNotSilence) {
  struct Case {
    const char* name;
    bool speech_on_me;
    std::size_t expected_segments;
  };
  const Case cases[] = {{"stop during speech", true, 1}, {"stop during silence", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto capture = mc::MeetingCapture::start(h.params(), h.log.callback());
    ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
    // 0.5 s of speech with no pause after it: nothing is cut before the stop.
    auto audio = fixtures::silence(8000);
    if (c.speech_on_me) {
      const auto s = speech();
      audio.insert(audio.end(), s.begin(), s.begin() + 8000);
    }
    h.sources->play(mc::Channel::Me, audio);
    std::this_thread::sleep_for(300ms);  // let the ingest thread take it all
    std::move(*capture).stop();
    ASSERT_TRUE(h.log.wait_finished());
    EXPECT_EQ(h.seen.size(), c.expected_segments);
    if (c.expected_segments == 1) {
      const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
      ASSERT_EQ(transcripts.size(), 1u);
      EXPECT_EQ(transcripts[0].segment.channel, mc::Channel::Me);
      EXPECT_EQ(transcripts[0].segment.text, "Satz Nummer 1");
    }
  }
}

TEST(MeetingCapture, EventOrderAndLevels) {
  Harness h;
  auto capture = mc::MeetingCapture::start(h.params(), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  // Two sentences with a pause on Me, paced in real time; silence on Others at the same time.
  std::vector<float> me = speech();
  me.resize(me.size() + 16000, 0.0f);
  const auto s = speech();
  me.insert(me.end(), s.begin(), s.end());
  me.resize(me.size() + 8000, 0.0f);
  const auto played_from = mc::CaptureClock::now();
  std::thread others([&] { h.sources->play(mc::Channel::Others, fixtures::silence(me.size()), true); });
  h.sources->play(mc::Channel::Me, me, true);
  others.join();
  const double seconds = std::chrono::duration<double>(mc::CaptureClock::now() - played_from).count();
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());

  const auto events = h.log.events();
  for (auto channel : {mc::Channel::Me, mc::Channel::Others}) {
    SCOPED_TRACE(std::string(mc::log_name(channel)));
    std::size_t levels = 0, finished = 0;
    std::uint64_t last_start = 0;
    for (const auto& e : events) {
      if (const auto* l = std::get_if<mc::CaptureEvent::Level>(&e.value); l && l->channel == channel) {
        EXPECT_EQ(finished, 0u) << "level after ChannelFinished";
        ++levels;
      }
      if (const auto* t = std::get_if<mc::CaptureEvent::Transcript>(&e.value); t && t->segment.channel == channel) {
        EXPECT_EQ(finished, 0u) << "transcript after ChannelFinished";
        EXPECT_GE(t->segment.start_ms, last_start);
        last_start = t->segment.start_ms;
      }
      if (const auto* f = std::get_if<mc::CaptureEvent::ChannelFinished>(&e.value); f && f->channel == channel) ++finished;
    }
    EXPECT_EQ(finished, 1u);
    EXPECT_NEAR(static_cast<double>(levels), seconds * 10.0, seconds * 2.0);
  }
  // Two sentences on Me, each cut at its pause; nothing on Others.
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  ASSERT_GE(transcripts.size(), 2u);
  for (const auto& t : transcripts) EXPECT_EQ(t.segment.channel, mc::Channel::Me);
  EXPECT_EQ(transcripts[0].segment.text, "Satz Nummer 1");
}

TEST(MeetingCapture, AudioDuringSlowModelLoadKeepsItsTimes) {
  Harness h;
  auto params = h.params();
  params.load_model = [](const fs::path& path) {
    std::this_thread::sleep_for(1500ms);
    return mc::WhisperModel::load(path);
  };
  // Speech from 0.5 s on, while the model is still loading.
  std::thread player([&] {
    while (h.sources->running < 2) std::this_thread::sleep_for(1ms);
    auto audio = fixtures::silence(8000);
    const auto s = speech();
    audio.insert(audio.end(), s.begin(), s.end());
    audio.resize(audio.size() + 16000, 0.0f);
    h.sources->play(mc::Channel::Others, audio, true);
  });
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  player.join();
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  ASSERT_FALSE(transcripts.empty());
  // The first segment starts with the first chunk, which came long before the model was ready.
  const auto first_chunk = h.sources->first_timestamp(mc::Channel::Others);
  ASSERT_TRUE(first_chunk.has_value());
  EXPECT_LT(*first_chunk, 1000u);
  EXPECT_EQ(transcripts[0].segment.start_ms, *first_chunk);
  EXPECT_EQ(transcripts[0].segment.channel, mc::Channel::Others);
  EXPECT_EQ(transcripts[0].segment.end_ms - transcripts[0].segment.start_ms, h.seen[0].samples / 16);
}

TEST(MeetingCapture, FailedStartsLeaveNothingBehind) {
  const fs::path corrupt = fs::current_path() / "corrupt-vad.bin";
  std::ofstream(corrupt) << "not a model";
  struct Case {
    const char* name;
    std::function<void(Harness&, mc::CaptureParams&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no microphone",
       [](Harness& h, mc::CaptureParams&) { h.sources->mic_failure = mc::CaptureError::no_default_input_device(); },
       "no default input device found"},
      {"no default sink",
       [](Harness& h, mc::CaptureParams&) {
         h.sources->system_failure = mc::CaptureError::core_audio("no default output device: none");
       },
       "core audio error: no default output device: none"},
      {"missing Whisper model", [](Harness&, mc::CaptureParams& p) { p.model_path = "/nonexistent/model.bin"; },
       "whisper error: failed to load model: Failed to create a new whisper context."},
      {"missing detector model", [](Harness&, mc::CaptureParams& p) { p.vad_model_path = "/nonexistent/vad.bin"; },
       "whisper error: failed to load voice activity model \"/nonexistent/vad.bin\": whisper.cpp could not read the "
       "model file"},
      {"corrupt detector model", [&](Harness&, mc::CaptureParams& p) { p.vad_model_path = corrupt; },
       "whisper error: failed to load voice activity model \"" + corrupt.string() +
           "\": not a complete Silero model file"},
      {"provider creation fails",
       [](Harness&, mc::CaptureParams& p) {
         p.create_provider = [](const mc::WhisperModel&, mc::Channel channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
           if (channel == mc::Channel::Others)
             return std::unexpected(mc::CaptureError::whisper("failed to create state: Failed to create a new whisper context."));
           return std::unique_ptr<mc::TranscriptionProvider>();
         };
       },
       "whisper error: failed to create state: Failed to create a new whisper context."},
  };
  (void)mc::WhisperModel::load(fixtures::tiny_whisper_model());  // warm up lazily created library state
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto params = h.params();
    c.arrange(h, params);
    const int threads = count_entries("/proc/self/task");
    const int files = count_entries("/proc/self/fd");
    bool called = false;
    auto capture = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent) { called = true; });
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().to_string(), c.error);
    EXPECT_EQ(h.sources->running, 0);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(count_entries("/proc/self/fd"), files);
    EXPECT_FALSE(called);
  }
}

TEST(MeetingCapture, FailedTranscriptionIsLoggedAndTheChannelGoesOn) {
  Harness h;
  auto params = h.params([](int call) -> mc::Result<std::string> {
    if (call == 0) return std::unexpected(mc::CaptureError::whisper("inference failed: Failed to run the encoder."));
    return "zweiter Satz";
  });
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value());
  testing::internal::CaptureStderr();
  std::vector<float> audio = speech();
  audio.resize(audio.size() + 16000, 0.0f);
  const auto s = speech();
  audio.insert(audio.end(), s.begin(), s.end());
  h.sources->play(mc::Channel::Others, audio);
  std::this_thread::sleep_for(500ms);
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("[pipeline] transcription failed for Others segment: whisper error: inference "
                                      "failed: Failed to run the encoder.\n"));
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  ASSERT_FALSE(transcripts.empty());
  EXPECT_EQ(transcripts[0].segment.text, "zweiter Satz");
  EXPECT_EQ(transcripts[0].segment.channel, mc::Channel::Others);
}

TEST(MeetingCapture, FilteredTextsAreHeldBack) {
  Harness h;
  auto params = h.params([](int) -> mc::Result<std::string> { return "Vielen Dank."; });
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value());
  h.sources->play(mc::Channel::Me, speech());
  std::this_thread::sleep_for(300ms);
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  EXPECT_FALSE(h.seen.empty());
  EXPECT_TRUE(h.log.of<mc::CaptureEvent::Transcript>().empty());
}

TEST(MeetingCapture, RealWhisperProvidersTranscribe) {
  Harness h;
  auto params = h.params();
  params.create_provider = mc::CaptureParams::default_provider;
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  h.sources->play(mc::Channel::Me, speech());
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  for (const auto& t : h.log.of<mc::CaptureEvent::Transcript>()) EXPECT_EQ(t.segment.channel, mc::Channel::Me);
}
