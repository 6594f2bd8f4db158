// Both sources against a real, private PulseAudio server (started by CTest; see
// support/pulse_server.sh): meeting_out is the system output, mic_feed feeds the microphone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "meeting_capture/audio/mic.h"
#include "meeting_capture/audio/system.h"
#include "support/audio_fixtures.h"
#include "support/pulse_devices.h"
#include "support/process.h"

namespace mc = meeting_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

const std::string kServerScript = BREVORA_TESTS_DIR "/support/pulse_server.sh";

std::string pactl(const std::string& args) { return "pactl " + args + " >/dev/null 2>&1"; }

// Unloads the module whose arguments mention `needle`.
void unload_module(const std::string& needle) {
  fixtures::run_command("pactl unload-module $(pactl list short modules | awk '/" + needle + "/ {print $1}') >/dev/null 2>&1");
}

// The shared server's default input or output set to `device` for one test (loading `module`,
// when given, to make it), and put back to the fixture's own, whatever the test's outcome.
class TemporaryDefault {
 public:
  enum class Kind { Source, Sink };
  TemporaryDefault(Kind kind, std::string device, std::string module = "")
      : kind_(kind), device_(std::move(device)), loaded_(!module.empty()) {
    ok_ = (!loaded_ || fixtures::run_command("pactl load-module " + module + " >/dev/null") == 0) &&
          fixtures::run_command(pactl(std::string(kind_ == Kind::Source ? "set-default-source " : "set-default-sink ") + device_)) == 0;
  }
  ~TemporaryDefault() {
    fixtures::run_command(pactl(kind_ == Kind::Source ? "set-default-source mic" : "set-default-sink meeting_out"));
    if (loaded_) unload_module(std::string(kind_ == Kind::Source ? "source_name=" : "sink_name=") + device_ + " ");
  }
  TemporaryDefault(const TemporaryDefault&) = delete;
  TemporaryDefault& operator=(const TemporaryDefault&) = delete;
  bool ok() const { return ok_; }

 private:
  Kind kind_;
  std::string device_;
  bool loaded_;
  bool ok_ = false;
};

float rms(const std::vector<float>& s) {
  double sum = 0.0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(s.size())));
}

// Collects every chunk of the audio queue on a thread of its own.
class Collector {
 public:
  Collector() {
    auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
    sender_ = std::move(sender);
    thread_ = std::thread([this, r = std::move(receiver)]() mutable {
      while (auto chunk = r.receive()) {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(*chunk));
      }
      closed_ = true;
    });
  }
  ~Collector() {
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }
  mc::AudioSender sender() const { return sender_; }
  // Our own sending end; the queue closes once the sources have released theirs too.
  void release() { sender_.reset(); }
  bool closed() const { return closed_; }
  // Waits (up to 30 s: a loaded machine) for the queue to close and every chunk to be collected.
  bool wait_closed() const {
    for (int i = 0; i < 3000 && !closed_; ++i) std::this_thread::sleep_for(10ms);
    return closed_;
  }
  std::vector<mc::AudioChunk> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  mc::AudioSender sender_;
  std::mutex mutex_;
  std::vector<mc::AudioChunk> chunks_;
  std::atomic<bool> closed_ = false;
  std::thread thread_;
};

std::vector<float> samples_of(const std::vector<mc::AudioChunk>& chunks, mc::Channel channel) {
  std::vector<float> out;
  for (const auto& c : chunks)
    if (c.channel == channel) out.insert(out.end(), c.samples.begin(), c.samples.end());
  return out;
}

fs::path speech_wav() {
  static const fs::path path = [] {
    const fs::path p = fs::temp_directory_path() / ("brevora-speech-" + std::to_string(::getpid()) + ".wav");
    fixtures::write_german_speech_wav("Guten Tag, hier spricht die Besprechung. Wir hören uns gleich wieder.", p);
    return p;
  }();
  return path;
}

struct Capture {
  mc::CaptureClock::time_point started_at = mc::CaptureClock::now();
  Collector collector;
  std::optional<mc::MicStream> mic;
  std::optional<mc::SystemCaptureHandle> system;

  void start_both() {
    auto m = mc::start_mic_capture(collector.sender(), started_at);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    mic.emplace(std::move(*m));
    auto s = mc::start_system_capture(collector.sender(), started_at);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    system.emplace(std::move(*s));
  }

  // Releases the microphone, stops the system source and returns every chunk once the queue has
  // closed: with both senders gone, nothing can arrive afterwards.
  std::vector<mc::AudioChunk> stop_both() {
    mic.reset();
    EXPECT_TRUE(std::move(*system).stop().has_value());
    system.reset();
    collector.release();
    EXPECT_TRUE(collector.wait_closed());
    return collector.chunks();
  }
};

}  // namespace

TEST(AudioSources, SpeechArrivesOnItsChannelOnly) {
  struct Case {
    const char* sink;
    mc::Channel loud;
    mc::Channel quiet;
  };
  const Case cases[] = {
      {"meeting_out", mc::Channel::Others, mc::Channel::Me},
      {"mic_feed", mc::Channel::Me, mc::Channel::Others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    Capture capture;
    capture.start_both();
    std::this_thread::sleep_for(300ms);
    const auto baseline = capture.collector.chunks().size();
    ASSERT_EQ(fixtures::run_command(std::string("paplay -d ") + c.sink + " " + speech_wav().string()), 0);
    std::this_thread::sleep_for(300ms);
    capture.mic.reset();
    ASSERT_TRUE(std::move(*capture.system).stop().has_value());
    capture.system.reset();
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(mc::CaptureClock::now() - capture.started_at);

    const auto chunks = capture.collector.chunks();
    ASSERT_GT(chunks.size(), baseline);
    const auto loud = samples_of(chunks, c.loud);
    const auto quiet = samples_of(chunks, c.quiet);
    EXPECT_GT(rms(loud), 0.02f);
    EXPECT_LT(rms(quiet), 0.001f);

    for (auto channel : {mc::Channel::Me, mc::Channel::Others}) {
      // A continuous 16 kHz stream: sample count matches the time the stream ran, and each chunk's
      // time stamp follows the samples delivered before it.
      std::uint64_t first_ms = 0, samples = 0, last_ms = 0;
      bool first = true;
      for (const auto& chunk : chunks) {
        if (chunk.channel != channel) continue;
        EXPECT_FALSE(chunk.samples.empty());
        EXPECT_GE(chunk.timestamp_ms, last_ms);
        if (first) first_ms = chunk.timestamp_ms, first = false;
        const double lag = static_cast<double>(chunk.timestamp_ms - first_ms) - static_cast<double>(samples) / 16.0;
        EXPECT_NEAR(lag, 0.0, 100.0) << "chunk at " << chunk.timestamp_ms;
        samples += chunk.samples.size();
        last_ms = chunk.timestamp_ms;
      }
      const double seconds = static_cast<double>(last_ms - first_ms) / 1000.0;
      EXPECT_NEAR(static_cast<double>(samples) / 16000.0, seconds, seconds * 0.02 + 0.05);
      EXPECT_LE(last_ms, static_cast<std::uint64_t>(wall_ms.count()));
    }
  }
}

TEST(AudioSources, MicrophoneFormats) {
  struct Case {
    const char* format;
    int channels;
    int rate;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"s16le", 1, 44100, nullptr},
      {"float32le", 1, 44100, nullptr},
      {"float32le", 2, 44100, nullptr},
      {"s16le", 2, 44100, nullptr},
      {"s32le", 1, 44100, "audio device error: unsupported input sample format: I32"},
      {"u8", 1, 44100, "audio device error: unsupported input sample format: U8"},
      // Every frame would become 32 samples: no microphone works at this rate.
      {"s16le", 1, 500, "audio device error: unsupported input sample rate: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " x" + std::to_string(c.channels) + " at " + std::to_string(c.rate));
    const std::string name = std::string("fmt_") + c.format + "_" + std::to_string(c.channels) + "_" + std::to_string(c.rate);
    const TemporaryDefault microphone(TemporaryDefault::Kind::Source, name,
                                      "module-remap-source source_name=" + name + " master=mic_feed.monitor format=" +
                                          c.format + " channels=" + std::to_string(c.channels) +
                                          " rate=" + std::to_string(c.rate));
    ASSERT_TRUE(microphone.ok());
    Collector collector;
    auto mic = mc::start_mic_capture(collector.sender(), mc::CaptureClock::now());
    if (c.error == nullptr) {
      ASSERT_TRUE(mic.has_value()) << mic.error().to_string();
      std::this_thread::sleep_for(300ms);
      const auto samples = samples_of(collector.chunks(), mc::Channel::Me);
      EXPECT_GT(samples.size(), 16000u * 2 / 10);  // 44.1 kHz in, 16 kHz out
    } else {
      ASSERT_FALSE(mic.has_value());
      EXPECT_EQ(mic.error().to_string(), c.error);
    }
    mic = std::unexpected(mc::CaptureError::not_running());
  }
}

TEST(AudioSources, SystemOutputAt44100) {
  const TemporaryDefault output(TemporaryDefault::Kind::Sink, "out44", "module-null-sink sink_name=out44 rate=44100 channels=2");
  ASSERT_TRUE(output.ok());
  // A fresh idle null sink renders seconds ahead; a low-latency reader and one suspend cycle wake it.
  fixtures::ChildProcess keepalive({"parec", "--latency-msec=20", "-d", "out44.monitor", "/dev/null"});
  fixtures::run_command(pactl("suspend-sink out44 1") + "; " + pactl("suspend-sink out44 0"));
  Collector collector;
  const auto started = mc::CaptureClock::now();
  auto system = mc::start_system_capture(collector.sender(), started);
  ASSERT_TRUE(system.has_value()) << system.error().to_string();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(std::move(*system).stop().has_value());
  const auto chunks = collector.chunks();
  ASSERT_FALSE(chunks.empty());
  const double seconds = static_cast<double>(chunks.back().timestamp_ms - chunks.front().timestamp_ms) / 1000.0;
  EXPECT_NEAR(static_cast<double>(samples_of(chunks, mc::Channel::Others).size()) / 16000.0, seconds, 0.1);
}

TEST(AudioSources, SystemOutputAtAnUnsupportedRateIsRefused) {
  const TemporaryDefault output(TemporaryDefault::Kind::Sink, "out500", "module-null-sink sink_name=out500 rate=500 channels=1");
  ASSERT_TRUE(output.ok());
  Collector collector;
  const auto system = mc::start_system_capture(collector.sender(), mc::CaptureClock::now());
  ASSERT_FALSE(system.has_value());
  EXPECT_EQ(system.error().to_string(), "core audio error: tap asbd: unsupported sample rate 500");
}

TEST(AudioSources, DefaultSourceThatIsAMonitorIsNoMicrophone) {
  const TemporaryDefault monitor(TemporaryDefault::Kind::Source, "meeting_out.monitor");
  ASSERT_TRUE(monitor.ok());
  Collector collector;
  const auto mic = mc::start_mic_capture(collector.sender(), mc::CaptureClock::now());
  ASSERT_FALSE(mic.has_value());
  EXPECT_EQ(mic.error(), mc::CaptureError::no_default_input_device());
}

TEST(AudioSources, NoServerNoDevices) {
  const std::string saved = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
  {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/brevora/native", 1);
    Collector collector;
    const auto mic = mc::start_mic_capture(collector.sender(), mc::CaptureClock::now());
    ASSERT_FALSE(mic.has_value());
    EXPECT_THAT(mic.error().to_string(), testing::StartsWith("audio device error: audio server unavailable: "));
    const auto system = mc::start_system_capture(collector.sender(), mc::CaptureClock::now());
    ASSERT_FALSE(system.has_value());
    EXPECT_THAT(system.error().to_string(), testing::StartsWith("core audio error: no default output device: "));
  }
  {
    // A server with no sinks and no sources at all.
    const fs::path dir = fs::temp_directory_path() / ("brevora-bare-pulse-" + std::to_string(::getpid()));
    ASSERT_EQ(fixtures::run_command(kServerScript + " start-bare " + dir.string()), 0);
    ::setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
    Collector collector;
    const auto mic = mc::start_mic_capture(collector.sender(), mc::CaptureClock::now());
    const auto system = mc::start_system_capture(collector.sender(), mc::CaptureClock::now());
    fixtures::run_command(kServerScript + " stop " + dir.string());
    ASSERT_FALSE(mic.has_value());
    EXPECT_EQ(mic.error(), mc::CaptureError::no_default_input_device());
    ASSERT_FALSE(system.has_value());
    EXPECT_EQ(system.error().to_string(), "core audio error: no default output device: the audio server has no default sink");
  }
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
}

namespace {

int running_threads() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Speech played into an output, and where it must be heard.
struct Played {
  mc::Channel channel;
  double onset_ms;  // on the capture's time line
  double end_ms;
};

const std::vector<float>& short_speech() {
  static const auto speech = fixtures::german_speech("Ja, das passt mir gut.");
  return speech;
}

// Plays the short speech into `output` and says where its sound starts and ends.
Played play_into(const std::string& output, mc::Channel heard_on, mc::CaptureClock::time_point started_at) {
  const auto heard = fixtures::play_heard_at(output, short_speech(), started_at);
  EXPECT_TRUE(heard.has_value()) << "could not play into " << output;
  const double start = heard.value_or(0.0);
  return {heard_on, start + fixtures::sound_onset_ms(short_speech()).value_or(0.0),
          start + static_cast<double>(short_speech().size()) / 16.0};
}

// Each played stretch starts within 50 ms of its place on its own channel's time line, and the
// other channel stays silent meanwhile (no system audio as "me", no microphone as "others").
void expect_heard_where_played(const std::vector<mc::AudioChunk>& chunks, const std::vector<Played>& played) {
  const fixtures::ChannelTimeline timelines[2] = {{chunks, mc::Channel::Me}, {chunks, mc::Channel::Others}};
  for (const auto& p : played) {
    const auto& own = timelines[static_cast<int>(p.channel)];
    const auto& other = timelines[1 - static_cast<int>(p.channel)];
    const auto onset = own.onset_after(p.onset_ms - 300.0);
    ASSERT_TRUE(onset.has_value()) << mc::log_name(p.channel) << " speech at " << p.onset_ms << " ms never heard";
    EXPECT_NEAR(*onset, p.onset_ms, 50.0) << mc::log_name(p.channel) << " speech";
    EXPECT_LT(other.loudest_between(p.onset_ms - 100.0, p.end_ms), fixtures::kSoundLevel)
        << mc::log_name(p.channel) << " speech heard on the other channel";
  }
}

// Both sources run while `scene` plays into the outputs and changes the devices (300 ms after
// the start); returns every chunk and what was written to standard error meanwhile.
struct Scene {
  std::vector<mc::AudioChunk> chunks;
  std::string log;
};
Scene capture_scene(const std::function<void(Capture&)>& scene) {
  testing::internal::CaptureStderr();
  Scene result;
  {
    Capture capture;
    capture.start_both();
    std::this_thread::sleep_for(300ms);
    scene(capture);
    result.chunks = capture.stop_both();
  }
  result.log = testing::internal::GetCapturedStderr();
  return result;
}

}  // namespace

// PulseAudio, and PipeWire's pulse server.
class OnEachAudioServer : public testing::TestWithParam<fixtures::AudioServerKind> {};

INSTANTIATE_TEST_SUITE_P(AudioSources, OnEachAudioServer,
                         testing::Values(fixtures::AudioServerKind::PulseAudio, fixtures::AudioServerKind::PipeWire),
                         [](const auto& info) { return fixtures::name_of(info.param); });

// Devices change during a running capture; speech before and after on both sides.
TEST_P(OnEachAudioServer, CaptureFollowsTheDevices) {
  const int threads_before = running_threads();
  for (const auto& c : fixtures::device_changes()) {
    SCOPED_TRACE(c.name);
    fixtures::PrivateAudioServer server("follow", GetParam());
    ASSERT_TRUE(server.up());
    ASSERT_TRUE(c.prepare(server));
    std::vector<Played> played;
    const auto [chunks, log] = capture_scene([&](Capture& capture) {
      played.push_back(play_into("mic_feed", mc::Channel::Me, capture.started_at));
      played.push_back(play_into("meeting_out", mc::Channel::Others, capture.started_at));
      ASSERT_TRUE(c.change(server, [] {}));
      std::this_thread::sleep_for(2s);  // the follower needs well under a second; the bench measures it
      played.push_back(play_into(c.mic_feed_after, mc::Channel::Me, capture.started_at));
      played.push_back(play_into(c.output_after, mc::Channel::Others, capture.started_at));
    });
    for (const auto& line : c.said) EXPECT_THAT(log, HasSubstr(line));
    for (const auto& line : c.not_said) EXPECT_THAT(log, testing::Not(HasSubstr(line)));
    expect_heard_where_played(chunks, played);
    // A new stream on each channel that had to move (a restarted server may name its defaults
    // in more than one step), none on the other.
    for (const auto channel : {mc::Channel::Me, mc::Channel::Others}) {
      const auto runs = fixtures::ChannelTimeline(chunks, channel).runs();
      if (std::find(c.switched.begin(), c.switched.end(), channel) == c.switched.end()) {
        EXPECT_EQ(runs, 1u) << mc::log_name(channel);
      } else {
        EXPECT_GE(runs, 2u) << mc::log_name(channel);
      }
    }
    EXPECT_EQ(running_threads(), threads_before);
  }
}

TEST_P(OnEachAudioServer, TenSwitchesInARowLeaveNoStreamsOrThreadsBehind) {
  fixtures::PrivateAudioServer server("switches", GetParam());
  ASSERT_TRUE(server.up());
  ASSERT_TRUE(server.add_output("headset"));
  ASSERT_TRUE(server.add_microphone("headset_mic", "headset_feed"));
  const int streams_before = server.recording_streams();
  const int threads_before = running_threads();
  Capture capture;
  capture.start_both();
  std::optional<int> threads_running;
  for (int i = 0; i < 10; ++i) {
    const bool to_headset = i % 2 == 0;
    ASSERT_TRUE(server.pactl(std::string("set-default-sink ") + (to_headset ? "headset" : "meeting_out")));
    ASSERT_TRUE(server.pactl(std::string("set-default-source ") + (to_headset ? "headset_mic" : "mic")));
    // Each source's stream moves, one at a time: never a third, and two once both have moved.
    bool settled = false, too_many = false;
    for (int poll = 0; poll < 400 && !settled && !too_many; ++poll, std::this_thread::sleep_for(50ms)) {
      const int streams = server.recording_streams();
      too_many = streams > streams_before + 2;
      settled = streams == streams_before + 2 && poll >= 10;
    }
    EXPECT_FALSE(too_many) << "after switch " << i + 1;
    EXPECT_TRUE(settled) << "after switch " << i + 1;
    if (!threads_running) threads_running = running_threads();
    EXPECT_EQ(running_threads(), *threads_running) << "after switch " << i + 1;
  }
  // Back on the first devices after ten switches: both sides still heard where they were played.
  const std::vector<Played> played = {play_into("mic_feed", mc::Channel::Me, capture.started_at),
                                      play_into("meeting_out", mc::Channel::Others, capture.started_at)};
  expect_heard_where_played(capture.stop_both(), played);
  EXPECT_EQ(server.recording_streams(), streams_before);
  EXPECT_EQ(running_threads(), threads_before);
}

// A new default that the capture cannot record is named once (while it is asked about again and
// again); its channel waits and comes back with the next device it can record.
TEST(AudioSources, ANewDefaultThatCannotBeRecordedIsNamedOnceAndWaitedOut) {
  fixtures::PrivateAudioServer server("refused");
  ASSERT_TRUE(server.up());
  ASSERT_TRUE(server.add_microphone("odd_mic", "odd_feed", "format=s32le channels=1 channel_map=mono"));
  ASSERT_TRUE(server.add_output("odd_out", "rate=500 channels=1 channel_map=mono"));
  std::vector<Played> played;
  const auto [chunks, log] = capture_scene([&](Capture& capture) {
    ASSERT_TRUE(server.pactl("set-default-source odd_mic") && server.pactl("set-default-sink odd_out"));
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server.pactl("set-default-source mic") && server.pactl("set-default-sink meeting_out"));
    std::this_thread::sleep_for(1s);
    played.push_back(play_into("mic_feed", mc::Channel::Me, capture.started_at));
    played.push_back(play_into("meeting_out", mc::Channel::Others, capture.started_at));
  });
  const auto count = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[mic] audio device error: unsupported input sample format: I32\n"), 1u) << log;
  EXPECT_EQ(count("[system] core audio error: tap asbd: unsupported sample rate 500\n"), 1u) << log;
  EXPECT_EQ(count("[mic] following default input: "), 1u) << log;
  EXPECT_EQ(count("[system] following default output: "), 1u) << log;
  expect_heard_where_played(chunks, played);
  for (const auto channel : {mc::Channel::Me, mc::Channel::Others})
    EXPECT_EQ(fixtures::ChannelTimeline(chunks, channel).runs(), 2u) << mc::log_name(channel);
}

TEST(AudioSources, StartStopCyclesLeaveNothingBehindAndNoChunkAfterRelease) {
  const auto outputs = [] {
    const fs::path out = fs::temp_directory_path() / "brevora-outputs.txt";
    fixtures::run_command("pactl list short source-outputs | wc -l > " + out.string());
    std::ifstream in(out);
    int n = -1;
    in >> n;
    return n;
  };
  const int before = outputs();
  for (int i = 0; i < 10; ++i) {
    Capture capture;
    capture.start_both();
    std::this_thread::sleep_for(50ms);
    if (i % 2 == 0) {
      capture.system.reset();  // dropped without stop
    } else {
      EXPECT_TRUE(std::move(*capture.system).stop().has_value());
      capture.system.reset();
    }
    capture.mic.reset();
    // Both sources have released their senders: once ours goes, the queue closes.
    capture.collector.release();
    ASSERT_TRUE(capture.collector.wait_closed());
    const auto count = capture.collector.chunks().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture.collector.chunks().size(), count) << "a chunk after the queue closed";
  }
  EXPECT_EQ(outputs(), before);
}
