#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "meeting_capture/pipeline.h"
#include "meeting_capture/spool.h"
#include "meeting_capture/vad.h"
#include "support/audio_fixtures.h"
#include "spool/pcm16.h"
#include "transcription/context_windows.h"
#include "support/manual_sources.h"
#include "support/test_models.h"
#include "support/flac_frames.h"
#include "support/temp_dir.h"
#include "support/whole_text.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using mc::detail::WindowedSegment;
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
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    std::lock_guard lock(mutex_);
    seen_.push_back({channel_, samples.size()});
    auto text = script_(calls_++);
    if (!text) return std::unexpected(text.error());
    return fixtures::whole_text(std::move(*text), samples);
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
    p.create_provider = [this, script](const mc::TranscriptionModel&, mc::Channel channel)
        -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      return std::make_unique<ScriptedProvider>(channel, script, mutex, seen);
    };
    return p;
  }
};

// As the capture hears it: in 16-bit steps, so that its windows equal the reference's to the bit.
std::vector<float> speech() {
  static const auto s =
      mc::detail::to_float(mc::detail::quantise(fixtures::german_speech("Wir besprechen jetzt die Zahlen des letzten Quartals.")));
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
    // At most one level per 100 ms; a starved ingest thread may send fewer, never none.
    EXPECT_LE(static_cast<double>(levels), seconds * 10.0 + 2.0);
    EXPECT_GE(levels, 1u);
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
  params.load_model = [](const fs::path& path, mc::Transcriber transcriber) {
    std::this_thread::sleep_for(1500ms);
    return mc::load_transcription_model(path, transcriber);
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
  // Its window holds the segment (and the context after it, as far as the utterance goes).
  EXPECT_GE(h.seen[0].samples / 16, transcripts[0].segment.end_ms - transcripts[0].segment.start_ms);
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
         p.create_provider = [](const mc::TranscriptionModel&, mc::Channel channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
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
  // Each segment alone: two segments waiting for a busy transcriber would go into one call.
  params.max_joined_audio_ms = 0;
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

// Whisper writes stock phrases over silence and noise, and a text of nothing but one is held
// back; Parakeet does not, and its "Vielen Dank." is the user's. A text of nothing but
// punctuation is held back from either.
TEST(MeetingCapture, StockPhrasesAreHeldBackFromWhisperAlone) {
  struct Case {
    const char* name;
    fs::path model;
    const char* said;
    bool sent;
  };
  const Case cases[] = {
      {"whisper: a stock phrase", fixtures::tiny_whisper_model(), "Vielen Dank.", false},
      {"whisper: punctuation", fixtures::tiny_whisper_model(), " ...", false},
      {"whisper: words", fixtures::tiny_whisper_model(), "Danke, bis morgen.", true},
      {"parakeet: a stock phrase", fixtures::tiny_parakeet_model(), "Vielen Dank.", true},
      {"parakeet: punctuation", fixtures::tiny_parakeet_model(), " ...", false},
      {"parakeet: words", fixtures::tiny_parakeet_model(), "Danke, bis morgen.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto params = h.params([&](int) -> mc::Result<std::string> { return c.said; });
    params.model_path = c.model;
    auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
    ASSERT_TRUE(capture.has_value());
    h.sources->play(mc::Channel::Me, speech());
    std::this_thread::sleep_for(300ms);
    std::move(*capture).stop();
    ASSERT_TRUE(h.log.wait_finished());
    EXPECT_FALSE(h.seen.empty());
    const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
    EXPECT_EQ(!transcripts.empty(), c.sent);
    for (const auto& t : transcripts) EXPECT_EQ(t.segment.text, c.said);
  }
}

// The real providers on the tiny model: each segment reaches one of them, which answers without
// an error (its random words may be none, so the events alone would prove nothing).
TEST(MeetingCapture, RealWhisperProvidersTranscribe) {
  class Counted final : public mc::TranscriptionProvider {
   public:
    Counted(std::unique_ptr<mc::TranscriptionProvider> real, std::atomic<int>& calls, std::atomic<int>& failures)
        : real_(std::move(real)), calls_(calls), failures_(failures) {}
    mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view> language) override {
      ++calls_;
      auto result = real_->transcribe(samples, language);
      if (!result) ++failures_;
      return result;
    }

   private:
    std::unique_ptr<mc::TranscriptionProvider> real_;
    std::atomic<int>& calls_;
    std::atomic<int>& failures_;
  };
  Harness h;
  auto params = h.params();
  std::atomic<int> calls = 0, failures = 0;
  params.create_provider = [&](const mc::TranscriptionModel& model, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    auto real = mc::CaptureParams::default_provider(model, channel);
    if (!real) return std::unexpected(real.error());
    return std::make_unique<Counted>(std::move(*real), calls, failures);
  };
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  h.sources->play(mc::Channel::Me, speech());
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  EXPECT_GE(calls, 1);
  EXPECT_EQ(failures, 0);
  for (const auto& t : h.log.of<mc::CaptureEvent::Transcript>()) EXPECT_EQ(t.segment.channel, mc::Channel::Me);
}

namespace {

// Lets its first transcription wait until the test opens the gate (and says when it waits there);
// keeps every call's audio. Answers with one piece per started 100 ms of audio, " c<call>p<piece>",
// or fails where `fails` says so.
class GatedProvider final : public mc::TranscriptionProvider {
 public:
  using FailWhen = std::function<bool(std::span<const float> samples)>;
  GatedProvider(std::shared_future<void> gate, std::atomic<bool>& waiting, std::mutex& mutex,
                std::vector<std::vector<float>>& calls, FailWhen fails = [](std::span<const float>) { return false; })
      : gate_(std::move(gate)), waiting_(waiting), mutex_(mutex), calls_(calls), fails_(std::move(fails)) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
    if (first_) {
      waiting_ = true;
      gate_.wait();
    }
    first_ = false;
    std::lock_guard lock(mutex_);
    calls_.emplace_back(samples.begin(), samples.end());
    if (fails_(samples)) return std::unexpected(mc::CaptureError::whisper("inference failed: scripted"));
    mc::Transcription pieces;
    for (std::uint64_t ms = 0; ms * 16 < samples.size(); ms += 100) {
      const std::string name = " c" + std::to_string(calls_.size()) + "p" + std::to_string(pieces.size() + 1);
      pieces.push_back({name, ms, std::min<std::uint64_t>(ms + 100, samples.size() / 16)});
    }
    return pieces;
  }

 private:
  std::shared_future<void> gate_;
  std::atomic<bool>& waiting_;
  std::mutex& mutex_;
  std::vector<std::vector<float>>& calls_;
  FailWhen fails_;
  bool first_ = true;
};

// A capture whose transcribers hold their first call until the test lets it go: what comes
// meanwhile waits, and is transcribed together.
struct HeldCapture {
  Harness h;
  std::promise<void> gate;
  std::atomic<bool> waiting = false;
  std::vector<std::vector<float>> calls;

  mc::CaptureParams params(GatedProvider::FailWhen fails = [](std::span<const float>) { return false; }) {
    auto p = h.params();
    p.create_provider = [this, fails, opened = gate.get_future().share()](const mc::TranscriptionModel&, mc::Channel)
        -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
      return std::make_unique<GatedProvider>(opened, waiting, h.mutex, calls, fails);
    };
    return p;
  }
  // Plays the first `held` samples, waits until their first segment holds the transcriber, then
  // plays the rest.
  void play(mc::Channel channel, std::span<const float> audio, std::size_t held) {
    h.sources->play(channel, audio.first(held));
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.sources->play(channel, audio.subspan(held));
  }
};

// " c3p1 c3p2" -> {"c3p1", "c3p2"}
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The segments, with their windows, that the pipeline's segmenter cuts from `audio` played from
// `first_ms` on as ManualSources plays it: in 10 ms chunks, counted afresh from `played_again_from`.
std::vector<WindowedSegment> segments_of(const std::vector<float>& audio, std::uint64_t first_ms,
                                         std::size_t played_again_from = 0) {
  auto detector = mc::SileroDetector::load(fixtures::silero_model());
  EXPECT_TRUE(detector.has_value());
  const mc::CaptureParams defaults;
  mc::detail::WindowedSegmenter segmenter(std::move(*detector),
                                          {defaults.context_before_ms, defaults.context_after_ms});
  std::vector<WindowedSegment> segments;
  const auto keep = [&](std::vector<WindowedSegment> ready) { std::ranges::move(ready, std::back_inserter(segments)); };
  for (std::size_t at = 0; at < audio.size();) {
    const std::size_t end = at < played_again_from ? played_again_from : audio.size();
    const std::span<const float> chunk(audio.data() + at, std::min<std::size_t>(160, end - at));
    keep(segmenter.push(first_ms, chunk, false));
    at += chunk.size();
  }
  keep(segmenter.flush());
  return segments;
}

// Sentences with pauses of a second: about 45 s of audio.
std::vector<float> long_talk() {
  std::vector<float> audio;
  for (int i = 0; i < 12; ++i) {
    const auto s = speech();
    audio.insert(audio.end(), s.begin(), s.end());
    audio.resize(audio.size() + 16000, 0.0f);
  }
  return audio;
}

}  // namespace

TEST(MeetingCapture, WaitingSegmentsAreTranscribedTogether) {
  const auto audio = long_talk();
  HeldCapture held;
  auto& h = held.h;
  auto& calls = held.calls;
  auto capture = mc::MeetingCapture::start(held.params(), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  // The first sentence and its pause; once its segment keeps the transcriber busy, the rest at once.
  const std::size_t first_part = speech().size() + 16000;
  held.play(mc::Channel::Others, audio, first_part);
  std::move(*capture).stop();  // every segment is queued now
  held.gate.set_value();
  ASSERT_TRUE(h.log.wait_finished());

  // The reference: the segments as cut, their windows, and where each lies in the played audio.
  const std::uint64_t first_ms = h.sources->first_timestamp(mc::Channel::Others).value();
  const auto segments = segments_of(audio, first_ms, first_part);
  ASSERT_GT(segments.size(), 10u);
  const auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(from), audio.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // Expected: the first window alone; then the waiting ones in order, each transcription as many
  // as fit into 28 s, holding the played audio from its first window's start to its last one's
  // end once, with at most 0.3 s of silence where no window reaches.
  const auto window_of = [&](const WindowedSegment& s) {
    const std::size_t from = (s.audio_start_ms - first_ms) * 16;
    return std::pair{from, from + s.audio.size()};
  };
  std::vector<std::vector<float>> expected = {segments[0].audio};
  for (std::size_t i = 1; i < segments.size();) {
    auto [from, end] = window_of(segments[i]);
    std::vector<float> call = slice(from, end);
    for (++i; i < segments.size(); ++i) {
      auto next = call;
      const auto [next_from, next_end] = window_of(segments[i]);
      if (next_from > end) next.resize(next.size() + std::min<std::size_t>(next_from - end, 4800), 0.0f);
      const auto added = slice(std::max(next_from, end), std::max(next_end, end));
      next.insert(next.end(), added.begin(), added.end());
      if (next.size() > 28 * 16000) break;
      call = std::move(next);
      end = std::max(next_end, end);
    }
    expected.push_back(std::move(call));
  }
  ASSERT_GE(expected.size(), 3u);  // the limit was reached at least once

  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(calls[k], expected[k]) << "call " << k + 1;

  // Still one event per segment, with the segment's own times, in order; the pieces of the calls
  // reach the events in order, each at most once.
  ASSERT_EQ(transcripts.size(), segments.size());
  std::vector<std::pair<int, int>> seen_pieces;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i + 1));
    EXPECT_EQ(transcripts[i].segment.start_ms, segments[i].start_ms);
    EXPECT_EQ(transcripts[i].segment.end_ms, segments[i].end_ms);
    const auto own = words(transcripts[i].segment.text);
    EXPECT_FALSE(own.empty());
    for (const auto& piece : own) {
      int call = 0, number = 0;
      ASSERT_EQ(std::sscanf(piece.c_str(), "c%dp%d", &call, &number), 2) << piece;
      seen_pieces.emplace_back(call, number);
    }
  }
  EXPECT_TRUE(std::ranges::is_sorted(seen_pieces));
  EXPECT_EQ(std::ranges::adjacent_find(seen_pieces), seen_pieces.end());
  EXPECT_TRUE(std::holds_alternative<mc::CaptureEvent::ChannelFinished>(h.log.events().back().value));
}

// A transcriber held far behind (here: until the whole talk has been segmented) with a model that
// gains nothing from joining (Parakeet): the windows beyond the memory share wait in the spool and
// are read back in turn; nothing is given up, and each segment is transcribed alone in the same
// window as without the hold. The page is told that the channel is behind and when it has caught
// up. (Such a channel once joined its waiting windows into one call, and past a ceiling gave up
// what it cut.)
TEST(MeetingCapture, AChannelFarBehindWorksThroughItsSpoolAlone) {
  class SeparateWindows final : public mc::TranscriptionModel {
   public:
    std::string_view name() const override { return "separate"; }
    mc::Result<std::unique_ptr<mc::TranscriptionProvider>> make_provider(std::int32_t) const override {
      return std::unexpected(mc::CaptureError::whisper("the test's providers are scripted"));
    }
    bool joins_waiting_segments() const override { return false; }
    bool writes_stock_phrases() const override { return true; }
  };
  const auto audio = long_talk();
  const fixtures::TempDir spool("brevora-spool-behind");
  HeldCapture held;
  auto& h = held.h;
  auto params = held.params();
  params.load_model = [](const fs::path&, mc::Transcriber) -> mc::Result<std::shared_ptr<const mc::TranscriptionModel>> {
    return std::make_shared<const SeparateWindows>();
  };
  params.spool_folder = spool.path() / "capture";
  params.waiting_in_memory_ms = 10000;
  testing::internal::CaptureStderr();
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  const std::size_t first_part = speech().size() + 16000;
  held.play(mc::Channel::Others, audio, first_part);
  std::move(*capture).stop();  // returns once everything heard is segmented
  held.gate.set_value();
  ASSERT_TRUE(h.log.wait_finished());
  const auto log = testing::internal::GetCapturedStderr();

  const auto cut = segments_of(audio, h.sources->first_timestamp(mc::Channel::Others).value(), first_part);
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  {
    std::lock_guard lock(h.mutex);
    ASSERT_EQ(held.calls.size(), cut.size()) << "one call per segment, none given up";
    for (std::size_t k = 0; k < cut.size(); ++k) EXPECT_EQ(held.calls[k], cut[k].audio) << "window " << k + 1;
  }
  ASSERT_EQ(transcripts.size(), cut.size());
  for (std::size_t k = 0; k < cut.size(); ++k) EXPECT_EQ(transcripts[k].segment.start_ms, cut[k].start_ms);
  EXPECT_THAT(log, testing::ContainsRegex("\\[pipeline\\] Others: [0-9]+ s of audio wait for transcription in memory; "
                                          "what follows waits in the spool"));
  const auto behind = h.log.of<mc::CaptureEvent::Behind>();
  ASSERT_GE(behind.size(), 2u);
  EXPECT_TRUE(behind.front().behind);
  EXPECT_GT(behind.front().waiting_ms, 20000u);
  EXPECT_FALSE(behind.back().behind) << "caught up";
  for (const auto& b : behind) EXPECT_EQ(b.channel, mc::Channel::Others);
}

// Each call is one segment's window: the audio the segmenter's reference cut gives it.
TEST(MeetingCapture, EachSegmentIsTranscribedInItsWindow) {
  std::vector<float> audio = speech();
  audio.resize(audio.size() + 16000, 0.0f);
  const auto s = speech();
  audio.insert(audio.end(), s.begin(), s.end());
  audio.resize(audio.size() + 16000, 0.0f);
  Harness h;
  std::atomic<bool> waiting = false;
  std::vector<std::vector<float>> calls;
  auto params = h.params();
  // Two windows handed on together (a cut segment and the pause right after it) may be joined.
  params.max_joined_audio_ms = 0;
  params.create_provider = [&](const mc::TranscriptionModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    std::promise<void> open;
    open.set_value();
    return std::make_unique<GatedProvider>(open.get_future().share(), waiting, h.mutex, calls);
  };
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  h.sources->play(mc::Channel::Others, audio, true);  // in real time: the transcriber keeps up
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());

  const auto segments = segments_of(audio, h.sources->first_timestamp(mc::Channel::Others).value());
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(calls.size(), segments.size());
  ASSERT_EQ(transcripts.size(), segments.size());
  for (std::size_t k = 0; k < segments.size(); ++k) {
    EXPECT_EQ(calls[k], segments[k].audio);
    EXPECT_EQ(transcripts[k].segment.start_ms, segments[k].start_ms);
    EXPECT_EQ(transcripts[k].segment.end_ms, segments[k].end_ms);
  }
}

TEST(MeetingCapture, AFailedJoinedCallIsRetriedSegmentBySegment) {
  const auto audio = long_talk();
  const std::size_t first_part = speech().size() + 16000;
  // The segments' audio does not depend on when the capture started.
  const auto cut = segments_of(audio, 0, first_part);
  ASSERT_GT(cut.size(), 5u);
  // The talk repeats one sentence, so other segments have the same audio as the fifth: the first
  // call of it alone fails, and that is the first segment with that audio.
  const std::vector<float> failing = cut[4].audio;
  const auto failing_at = static_cast<std::size_t>(std::ranges::find(cut, failing, &WindowedSegment::audio) - cut.begin());
  std::atomic<bool> failed_alone = false;
  HeldCapture held;
  auto& h = held.h;
  // Every call over 10 s fails, and so does that segment alone.
  auto capture = mc::MeetingCapture::start(held.params([&](std::span<const float> samples) {
    return samples.size() > 160000 || (std::ranges::equal(samples, failing) && !failed_alone.exchange(true));
  }), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  held.play(mc::Channel::Others, audio, first_part);
  testing::internal::CaptureStderr();
  std::move(*capture).stop();
  held.gate.set_value();
  ASSERT_TRUE(h.log.wait_finished());
  const std::string log = testing::internal::GetCapturedStderr();

  const auto segments = segments_of(audio, h.sources->first_timestamp(mc::Channel::Others).value(), first_part);
  ASSERT_EQ(segments.size(), cut.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected, got;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (i != failing_at) expected.emplace_back(segments[i].start_ms, segments[i].end_ms);
  for (const auto& t : h.log.of<mc::CaptureEvent::Transcript>()) got.emplace_back(t.segment.start_ms, t.segment.end_ms);
  EXPECT_EQ(got, expected);
  {
    std::lock_guard lock(h.mutex);
    EXPECT_TRUE(std::ranges::any_of(held.calls, [](const auto& call) { return call.size() > 160000; }));
  }
  // The joined failure is said once, the lost segment once.
  EXPECT_NE(log.find("joined transcription of "), std::string::npos) << log;
  const std::string lost = "[pipeline] transcription failed for Others segment: whisper error: inference failed: scripted";
  const auto at = log.find(lost);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(lost, at + 1), std::string::npos) << log;
}

// Two of one channel's segments transcribed together must not become one event around the other
// channel's turn between them.
TEST(MeetingCapture, JoinedSegmentsKeepTheirPlaceAgainstTheOtherChannel) {
  const auto sentence = speech();
  const auto at = [](double seconds) { return static_cast<std::size_t>(seconds * 16000); };
  // "me": a first sentence at 0 s (its call is held), then sentences at 20 s and 50 s;
  // "others": one sentence at 35 s.
  std::vector<float> me(at(50) + sentence.size() + at(1), 0.0f), others(at(35) + sentence.size() + at(1), 0.0f);
  for (double start : {0.0, 20.0, 50.0}) std::ranges::copy(sentence, me.begin() + static_cast<std::ptrdiff_t>(at(start)));
  std::ranges::copy(sentence, others.begin() + static_cast<std::ptrdiff_t>(at(35)));
  HeldCapture held;
  auto& h = held.h;
  // Only "me" is held: "others" has nothing waiting before its one sentence.
  auto params = held.params();
  params.create_provider = [&, me_provider = params.create_provider](const mc::TranscriptionModel& model, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    if (channel == mc::Channel::Others)
      return std::make_unique<ScriptedProvider>(channel, [](int) { return mc::Result<std::string>("Antwort"); }, h.mutex,
                                                h.seen);
    return me_provider(model, channel);
  };
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  held.play(mc::Channel::Me, me, at(15));
  h.sources->play(mc::Channel::Others, others);
  std::move(*capture).stop();
  held.gate.set_value();
  ASSERT_TRUE(h.log.wait_finished());

  auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  {
    std::lock_guard lock(h.mutex);
    ASSERT_EQ(held.calls.size(), 2u);  // the later two "me" sentences went together
  }
  std::ranges::sort(transcripts, {}, [](const auto& t) { return t.segment.start_ms; });
  // In time order: "me" (the first two sentences), "others", "me" again.
  std::vector<mc::Channel> turns;
  for (const auto& t : transcripts)
    if (turns.empty() || turns.back() != t.segment.channel) turns.push_back(t.segment.channel);
  EXPECT_EQ(turns, (std::vector{mc::Channel::Me, mc::Channel::Others, mc::Channel::Me}));
  // No event reaches over another.
  for (std::size_t i = 1; i < transcripts.size(); ++i)
    EXPECT_LE(transcripts[i - 1].segment.end_ms, transcripts[i].segment.start_ms + 1000);
}

namespace {

// The real provider behind a gate on its first call, which the test opens only after stop has
// returned.
class HeldRealProvider final : public mc::TranscriptionProvider {
 public:
  HeldRealProvider(std::unique_ptr<mc::TranscriptionProvider> real, std::shared_future<void> gate,
                   std::atomic<bool>& waiting)
      : real_(std::move(real)), gate_(std::move(gate)), waiting_(waiting) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples,
                                           std::optional<std::string_view> language) override {
    if (std::exchange(first_, false)) {
      waiting_ = true;
      gate_.wait();
    }
    return real_->transcribe(samples, language);
  }

 private:
  std::unique_ptr<mc::TranscriptionProvider> real_;
  std::shared_future<void> gate_;
  std::atomic<bool>& waiting_;
  bool first_ = true;
};

}  // namespace

// Parakeet in the pipeline: stop does not wait for a transcription under way, the capture ends
// once the transcriber has worked off its queue, and the joined calls' token times give every
// segment its own event.
TEST(MeetingCapture, ParakeetThroughStopAndBacklog) {
  const auto audio = long_talk();
  const std::size_t first_part = speech().size() + 16000;
  Harness h;
  std::promise<void> gate;
  std::atomic<bool> waiting = false;
  auto params = h.params();
  params.model_path = fixtures::tiny_parakeet_model();
  params.transcriber = mc::Transcriber::Parakeet;
  params.create_provider = [&, opened = gate.get_future().share()](const mc::TranscriptionModel& model, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    auto real = mc::CaptureParams::default_provider(model, channel);
    if (!real) return std::unexpected(real.error());
    return std::make_unique<HeldRealProvider>(std::move(*real), opened, waiting);
  };
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  h.sources->play(mc::Channel::Others, std::span(audio).first(first_part));
  while (!waiting) std::this_thread::sleep_for(1ms);
  h.sources->play(mc::Channel::Others, std::span(audio).subspan(first_part));
  std::move(*capture).stop();  // returns while the first call is still held
  EXPECT_TRUE(h.log.of<mc::CaptureEvent::ChannelFinished>().size() < 2);
  gate.set_value();
  ASSERT_TRUE(h.log.wait_finished());

  const auto segments = segments_of(audio, h.sources->first_timestamp(mc::Channel::Others).value(), first_part);
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  // Every event is one segment's, in order; a segment shorter than one token may have none.
  std::size_t next = 0;
  for (const auto& t : transcripts) {
    while (next < segments.size() && segments[next].start_ms != t.segment.start_ms) ++next;
    ASSERT_LT(next, segments.size()) << "an event that is no segment: " << t.segment.start_ms;
    EXPECT_EQ(t.segment.end_ms, segments[next].end_ms);
    EXPECT_FALSE(t.segment.text.empty());
    ++next;
  }
  EXPECT_GE(transcripts.size() * 10, segments.size() * 9) << transcripts.size() << " of " << segments.size();
  EXPECT_TRUE(std::holds_alternative<mc::CaptureEvent::ChannelFinished>(h.log.events().back().value));
}

namespace {

// What the scripted embedder was given: the audio's length and whose voice it was.
struct Embedded {
  std::size_t samples;
  bool loud;
};

// An embedder keyed to who speaks: the scenes' voices differ in loudness, so the peak of the
// audio given tells them apart.
class LoudnessKeyedEmbedder final : public mc::SpeakerEmbedder {
 public:
  LoudnessKeyedEmbedder(float loud_above, std::shared_ptr<std::vector<Embedded>> given)
      : loud_above_(loud_above), given_(std::move(given)) {}
  mc::Result<std::vector<float>> embed(std::span<const float> samples) override {
    float peak = 0.0f;
    for (const float s : samples) peak = std::max(peak, std::abs(s));
    given_->push_back({samples.size(), peak > loud_above_});
    return peak > loud_above_ ? std::vector<float>{0.0f, 1.0f} : std::vector<float>{1.0f, 0.0f};
  }

 private:
  float loud_above_;
  std::shared_ptr<std::vector<Embedded>> given_;
};

// Three turns on "others" (a quiet voice, a loud one, the quiet one again) and one on "me".
struct SpeakerScene {
  std::vector<float> others;
  float loud_above = 0.0f;

  SpeakerScene() {
    const auto s = speech();
    float peak = 0.0f;
    for (const float v : s) peak = std::max(peak, std::abs(v));
    loud_above = 0.6f * peak;
    for (const float scale : {0.35f, 1.0f, 0.35f}) {
      for (const float v : s) others.push_back(v * scale);
      others.resize(others.size() + 24000, 0.0f);  // a pause ends each turn
    }
  }
};

struct LabelledRun {
  std::vector<mc::TranscriptSegment> segments;
  std::vector<Embedded> embedded;
};

LabelledRun run_speaker_scene(bool paced) {
  const SpeakerScene scene;
  Harness h;
  auto params = h.params();
  auto embedded = std::make_shared<std::vector<Embedded>>();
  params.echo_cancellation = false;  // both channels play the same sentence: no echo of each other
  // The scripted text spans each call: without context, every segment's call gives it its own.
  fixtures::whole_text_calls(params);
  params.speaker_model_path = "scripted";
  params.load_speaker_embedder = [&](const fs::path&) -> mc::Result<std::unique_ptr<mc::SpeakerEmbedder>> {
    return std::make_unique<LoudnessKeyedEmbedder>(scene.loud_above, embedded);
  };
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  EXPECT_TRUE(capture.has_value());
  if (!capture) return {};
  std::thread me([&] { h.sources->play(mc::Channel::Me, speech(), paced); });
  h.sources->play(mc::Channel::Others, scene.others, paced);
  me.join();
  std::this_thread::sleep_for(300ms);
  std::move(*capture).stop();
  EXPECT_TRUE(h.log.wait_finished());
  LabelledRun run;
  for (auto& transcript : h.log.of<mc::CaptureEvent::Transcript>()) run.segments.push_back(transcript.segment);
  std::ranges::stable_sort(run.segments, {}, &mc::TranscriptSegment::channel);
  run.embedded = *embedded;
  return run;
}

std::vector<std::optional<std::string>> speakers_of(const LabelledRun& run) {
  std::vector<std::optional<std::string>> out;
  for (const auto& segment : run.segments) out.push_back(segment.speaker);
  return out;
}

}  // namespace

// Every segment carries its speaker: "me" on the microphone, the voice's own label on the system
// output, each "others" segment embedded from exactly its own audio; played as fast as possible
// and in real time the labels are the same.
TEST(MeetingCapture, SegmentsCarryTheirSpeakers) {
  const auto fast = run_speaker_scene(false);
  using Label = std::optional<std::string>;
  // The quiet voice is heard first; a turn may come in more than one segment.
  std::vector<Label> expected, turns;
  for (const auto& given : fast.embedded) {
    expected.push_back(given.loud ? "others-2" : "others-1");
    if (turns.empty() || turns.back() != expected.back()) turns.push_back(expected.back());
  }
  // The microphone's sentence may be cut in two; each of its segments is "me".
  const auto mine = std::ranges::count(fast.segments, mc::Channel::Me, &mc::TranscriptSegment::channel);
  EXPECT_GE(mine, 1);
  expected.insert(expected.begin(), static_cast<std::size_t>(mine), Label("me"));
  EXPECT_EQ(speakers_of(fast), expected);
  EXPECT_EQ(turns, (std::vector<Label>{"others-1", "others-2", "others-1"}));
  std::vector<std::size_t> own, given;
  for (const auto& segment : fast.segments)
    if (segment.channel == mc::Channel::Others) own.push_back((segment.end_ms - segment.start_ms) * 16);
  for (const auto& e : fast.embedded) given.push_back(e.samples);
  EXPECT_EQ(given, own);
  EXPECT_EQ(speakers_of(run_speaker_scene(true)), speakers_of(fast));
}

// A speaker model that does not load: one line says why, and the capture transcribes on without
// a "speaker" anywhere.
TEST(MeetingCapture, WithoutItsSpeakerModelACaptureGoesOnUnlabelled) {
  Harness h;
  auto params = h.params();
  params.speaker_model_path = fs::temp_directory_path() / "brevora-no-such-speaker-model.onnx";
  testing::internal::CaptureStderr();
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  EXPECT_THAT(log, testing::HasSubstr("[speakers] speaker model error: "));
  EXPECT_THAT(log, testing::HasSubstr("cannot be opened; transcribing without speaker labels\n"));
  h.sources->play(mc::Channel::Others, speech());
  std::this_thread::sleep_for(300ms);
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  const auto transcripts = h.log.of<mc::CaptureEvent::Transcript>();
  ASSERT_FALSE(transcripts.empty());
  for (const auto& transcript : transcripts) EXPECT_EQ(transcript.segment.speaker, std::nullopt);
}

namespace {

// Standard error into a file while it lives, readable as it grows.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(file_);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

}  // namespace

// A transcription model slow to come (its download, say; here its load is held): beyond the memory
// share, what is cut meanwhile waits in the spool, not in memory, and once the model is there every
// segment is transcribed, nothing lost. (What waited for the model stayed in memory: the heap grew
// by about 8.5 MB a minute for as long as it was missing.)
TEST(MeetingCapture, WhileItsModelIsMissingWhatWaitsGoesToTheSpool) {
  const auto audio = long_talk();
  const fixtures::TempDir spool("brevora-spool-no-model");
  Harness h;
  auto params = h.params();
  std::promise<void> model_there;
  params.fetch_vad_model = [] { return mc::Result<fs::path>(fixtures::silero_model()); };
  params.fetch_model = [] { return mc::Result<fs::path>(fixtures::tiny_whisper_model()); };
  params.load_model = [there = model_there.get_future().share()](const fs::path& file, mc::Transcriber transcriber) {
    there.wait();
    return mc::load_transcription_model(file, transcriber);
  };
  params.spool_folder = spool.path() / "capture";
  params.waiting_in_memory_ms = 10000;
  params.max_joined_audio_ms = 0;  // one call, one transcript per segment
  const StderrToFile log(spool.path() / "stderr.txt");
  auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
  ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
  h.sources->play(mc::Channel::Others, audio);
  const auto spooled = [&] { return log.text().find("what follows waits in the spool") != std::string::npos; };
  for (int i = 0; i < 6000 && !spooled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(spooled()) << "what waits for the model stays in memory";
  model_there.set_value();
  std::move(*capture).stop();
  ASSERT_TRUE(h.log.wait_finished());
  const auto cut = segments_of(audio, h.sources->first_timestamp(mc::Channel::Others).value());
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.seen.size(), cut.size()) << "one call per segment once the model came, none given up\n" << log.text();
  for (std::size_t k = 0; k < cut.size(); ++k) EXPECT_EQ(h.seen[k].samples, cut[k].audio.size()) << "window " << k + 1;
  for (const auto& end : h.log.of<mc::CaptureEvent::ChannelFinished>()) EXPECT_TRUE(end.complete);
}

// A capture thread that cannot be created (the user's limit on threads, here in a child process
// of a user held to it): the start fails with the error and returns, whichever thread it was, and
// nothing runs on. (When a transcriber's thread could not be made the start never returned: the
// ingest waited for a voice detector nobody would give up.)
TEST(MeetingCapture, AThreadThatCannotBeCreatedFailsTheStart) {
  constexpr uid_t kUnprivileged = 54321;  // a user of its own: no other process counts against its limit
  const fs::path vad = fixtures::silero_model(), model = fixtures::tiny_whisper_model();  // made before the limit
  bool failed_somewhere = false;
  for (rlim_t threads = 1; threads <= 6; ++threads) {
    SCOPED_TRACE("threads allowed: " + std::to_string(threads));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(kUnprivileged) != 0 || ::setuid(kUnprivileged) != 0) ::_exit(10);
      const rlimit limit{threads, threads};  // the child itself is one
      if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(11);
      Harness h;
      auto params = h.params();
      params.model_path = model;
      params.vad_model_path = vad;
      params.fetch_vad_model = [&] { return mc::Result<fs::path>(vad); };
      params.fetch_model = [&] { return mc::Result<fs::path>(model); };
      auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
      if (!capture)
        ::_exit(capture.error().to_string().find("could not start a capture thread") != std::string::npos ? 1 : 12);
      std::move(*capture).stop();
      ::_exit(0);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && (ended = ::waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the start never returned";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_THAT(WEXITSTATUS(status), testing::AnyOf(0, 1));
    failed_somewhere = failed_somewhere || WEXITSTATUS(status) == 1;
  }
  EXPECT_TRUE(failed_somewhere) << "no limit made a thread fail";
}

// A stop while a model is still being fetched (its download, here held): the stop returns without
// waiting for it, and both channels end not complete, their audio in the spool for a later run to
// finish. (The stop waited for a voice detector's download on the caller's thread, the window's;
// for a transcription model's, the channels stayed unfinished for the whole download.)
TEST(MeetingCapture, AStopDuringAModelsDownloadWaitsForNone) {
  for (const bool detector : {true, false}) {
    SCOPED_TRACE(detector ? "voice detector downloading" : "transcription model downloading");
    const fixtures::TempDir spool("brevora-spool-stop-while-fetching");
    Harness h;
    auto params = h.params();
    std::promise<void> downloaded;
    auto asked = std::make_shared<std::atomic<bool>>(false);
    const auto fetch = [&, done = downloaded.get_future().share()](fs::path file, bool held) -> mc::CaptureParams::ModelFetch {
      if (!held) return [file] { return mc::Result<fs::path>(file); };
      return [asked, done, file] {
        *asked = true;
        done.wait();
        return mc::Result<fs::path>(file);
      };
    };
    params.fetch_vad_model = fetch(fixtures::silero_model(), detector);
    params.fetch_model = fetch(fixtures::tiny_whisper_model(), !detector);
    params.spool_folder = spool.path() / "capture";
    auto capture = mc::MeetingCapture::start(std::move(params), h.log.callback());
    ASSERT_TRUE(capture.has_value()) << capture.error().to_string();
    h.sources->play(mc::Channel::Others, speech());
    while (!*asked) std::this_thread::sleep_for(1ms);
    auto stopped = std::async(std::launch::async, [&] { std::move(*capture).stop(); });
    EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the download";
    EXPECT_TRUE(h.log.wait_finished(60s)) << "the channels waited for the download";
    for (const auto& end : h.log.of<mc::CaptureEvent::ChannelFinished>()) EXPECT_FALSE(end.complete);
    EXPECT_GT(fs::file_size(mc::spool_file(spool.path() / "capture", mc::Channel::Others)), 0u);
    downloaded.set_value();
    stopped.wait();
  }
}

namespace {

// Sources whose chunks the test stamps itself, as a device stamps its buffers.
class StampedSources final : public mc::SourceFactory {
 public:
  mc::Result<std::unique_ptr<mc::SourceHandle>> start_mic(mc::AudioSender sender, mc::CaptureClock::time_point) override {
    return keep(0, std::move(sender));
  }
  mc::Result<std::unique_ptr<mc::SourceHandle>> start_system(mc::AudioSender sender, mc::CaptureClock::time_point) override {
    return keep(1, std::move(sender));
  }
  bool live() const override { return false; }
  void send(mc::Channel channel, std::span<const float> samples, std::uint64_t timestamp_ms, bool resumed) {
    senders_[static_cast<int>(channel)].send(mc::AudioChunk{{samples.begin(), samples.end()}, timestamp_ms, channel, resumed});
  }

 private:
  class Handle final : public mc::SourceHandle {
   public:
    explicit Handle(mc::AudioSender& sender) : sender_(sender) {}
    ~Handle() override { sender_.reset(); }

   private:
    mc::AudioSender& sender_;
  };
  mc::Result<std::unique_ptr<mc::SourceHandle>> keep(int slot, mc::AudioSender sender) {
    senders_[slot] = std::move(sender);
    return std::make_unique<Handle>(senders_[slot]);
  }
  mc::AudioSender senders_[2];
};

// jfk.wav after 1.22 s of silence, as the capture hears it.
const std::vector<float>& jfk_after_silence() {
  static const auto audio = [] {
    const auto jfk = fixtures::read_wav(fixtures::shared_dir() / "audio/jfk.wav");
    EXPECT_EQ(jfk.rate, 16000u);
    auto out = fixtures::silence(19520);
    out.insert(out.end(), jfk.samples.begin(), jfk.samples.end());
    out.resize(out.size() + 16000, 0.0f);
    return mc::detail::to_float(mc::detail::quantise(out));
  }();
  return audio;
}

std::vector<mc::TranscriptSegment> transcripts_of(EventLog& log) {
  std::vector<mc::TranscriptSegment> out;
  for (auto& t : log.of<mc::CaptureEvent::Transcript>()) out.push_back(std::move(t.segment));
  return out;
}

std::string shown(const std::vector<mc::TranscriptSegment>& segments) {
  std::string out;
  for (const auto& s : segments) out += mc::to_json(s).dump() + "\n";
  return out;
}

struct Break {
  std::size_t at_sample;  // of the played audio
  std::uint64_t later_ms;  // the time the device was gone
};

struct Feed {
  std::uint64_t first_ms;
  std::size_t fragment;
  std::optional<Break> broke;
};

mc::CaptureParams kept_meeting_params(const fs::path& folder) {
  mc::CaptureParams p;
  p.model_path = fixtures::tiny_parakeet_model();
  p.transcriber = mc::Transcriber::Parakeet;
  p.vad_model_path = fixtures::silero_model();
  p.echo_cancellation = false;
  p.spool_folder = folder;
  // One inference thread: a busy machine slows it down, never to a crawl.
  p.create_provider = [](const mc::TranscriptionModel& model, mc::Channel) { return model.make_provider(1); };
  return p;
}

// Records `audio` on "others" as a device delivers it, into a spool in `folder`; its transcript.
std::vector<mc::TranscriptSegment> record(const std::vector<float>& audio, const Feed& feed, const fs::path& folder) {
  auto sources = std::make_shared<StampedSources>();
  EventLog live;
  auto p = kept_meeting_params(folder);
  p.sources = sources;
  auto capture = mc::MeetingCapture::start(std::move(p), live.callback());
  EXPECT_TRUE(capture.has_value()) << capture.error().to_string();
  if (!capture) return {};
  std::uint64_t stamp_ms = feed.first_ms;
  for (std::size_t at = 0; at < audio.size();) {
    const bool resumed = feed.broke && at == feed.broke->at_sample;
    if (resumed) stamp_ms += feed.broke->later_ms;
    std::size_t n = std::min(feed.fragment, audio.size() - at);
    if (feed.broke && at < feed.broke->at_sample) n = std::min(n, feed.broke->at_sample - at);
    sources->send(mc::Channel::Others, std::span(audio).subspan(at, n), stamp_ms, resumed);
    at += n;
    stamp_ms += n / 16;
  }
  std::move(*capture).stop();
  EXPECT_TRUE(live.wait_finished());
  return transcripts_of(live);
}

// Hears the spool in `folder` again, as brevora-capture --spool and the finishing of a cut-off
// capture do.
void hear_again(const fs::path& folder, EventLog& again, std::uint32_t waiting_in_memory_ms = 60000) {
  auto p = kept_meeting_params(folder);
  p.replay_spool = true;
  p.waiting_in_memory_ms = waiting_in_memory_ms;
  auto replay = mc::MeetingCapture::start(std::move(p), again.callback());
  ASSERT_TRUE(replay.has_value()) << replay.error().to_string();
  ASSERT_TRUE(again.wait_finished());
}

}  // namespace

// A kept meeting heard again gives the transcript it gave live, bounds and text (Parakeet, real
// Silero): whatever the blocks the device delivered, wherever its first one fell on the capture's
// time line, and with the time line broken where the device broke off. (The segmenter's pieces
// once began at the first chunk and followed the chunks: read back in other blocks, from the
// file's first sample and without the break, every segment came out different.)
TEST(MeetingCapture, AKeptMeetingHeardAgainGivesItsLiveTranscript) {
  struct Case {
    const char* name;
    Feed feed;
  };
  const Case cases[] = {
      {"20 ms fragments from 1234 ms on", {1234, 320, {}}},
      {"odd blocks from 7 ms on", {7, 441, {}}},
      {"a device switch in the middle of the speech", {1234, 320, Break{16000 * 5 + 4321, 650}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fixtures::TempDir dir("brevora-heard-again");
    const auto heard = record(jfk_after_silence(), c.feed, dir.path() / "capture");
    EXPECT_GE(heard.size(), 3u) << shown(heard);
    EXPECT_GE(heard.front().start_ms, c.feed.first_ms + 200) << "the silence before the speech is no segment";
    // Heard again as the finishing hears it, and with every window waiting in the spool.
    for (const std::uint32_t waiting_in_memory_ms : {60000u, 0u}) {
      SCOPED_TRACE("heard again with " + std::to_string(waiting_in_memory_ms) + " ms waiting in memory");
      EventLog again;
      hear_again(dir.path() / "capture", again, waiting_in_memory_ms);
      EXPECT_EQ(shown(transcripts_of(again)), shown(heard));
      for (const auto& end : again.of<mc::CaptureEvent::ChannelFinished>()) EXPECT_TRUE(end.complete);
      if (c.feed.broke) break;  // once is enough
    }
  }
}

// A damaged spool is heard for what it holds: past a damaged frame the segments keep their times,
// and the replay does not call itself complete, so its audio is never deleted for a transcript
// that misses some. A killed writer's torn last frame is the end of the audio, not damage. (A bad
// frame once ended the replay there, and it was reported complete.)
TEST(MeetingCapture, ADamagedSpoolIsHeardForWhatItHoldsAndNotCalledComplete) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool complete;
  };
  // In the silence before the speech, so that what the damaged frame held is what it is heard as.
  const auto damage_frame_2 = [](const fs::path& file) {
    auto flac = fixtures::read_bytes(file);
    const std::size_t frame = fixtures::spool_frame_at(flac, 2);
    ASSERT_NE(frame, std::string::npos);
    flac[frame + 6] ^= 0x20;
    fixtures::write_bytes(file, flac);
  };
  const Case cases[] = {
      {"a damaged frame", damage_frame_2, false},
      {"a torn last frame", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 100); }, true},
  };
  const fixtures::TempDir dir("brevora-damaged-replay");
  const auto heard = record(jfk_after_silence(), {1234, 320, {}}, dir.path() / "capture");
  ASSERT_GE(heard.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto damaged = dir.path() / "damaged";
    fs::remove_all(damaged);
    fs::copy(dir.path() / "capture", damaged);
    c.damage(mc::spool_file(damaged, mc::Channel::Others));
    EventLog again;
    testing::internal::CaptureStderr();
    hear_again(damaged, again);
    const auto log = testing::internal::GetCapturedStderr();
    const auto replayed = transcripts_of(again);
    if (c.complete) {
      ASSERT_GE(replayed.size(), 2u) << log;
      EXPECT_EQ(replayed.front(), heard.front());
    } else {
      EXPECT_EQ(shown(replayed), shown(heard)) << "every time kept past the damage";
      EXPECT_THAT(log, testing::HasSubstr("a damaged frame"));
    }
    for (const auto& end : again.of<mc::CaptureEvent::ChannelFinished>())
      EXPECT_EQ(end.complete, end.channel == mc::Channel::Me || c.complete) << mc::json_name(end.channel);
  }
}
