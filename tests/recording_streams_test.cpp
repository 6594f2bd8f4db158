// Who records what on the audio server, as the meeting detection sees it: a call client's stream
// from the microphone, a recorder of a monitor, this process's own capture; through a restart of
// the server. On PulseAudio and on PipeWire's pulse server.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "meeting_capture/audio/recording_streams.h"
#include "meeting_capture/pipeline.h"
#include "support/process.h"
#include "support/pulse_devices.h"

namespace mc = meeting_capture;
using namespace std::chrono_literals;

namespace {

// The lists the watch reported, and a wait for one that fits.
class Reports {
 public:
  mc::RecordingStreamWatch::OnChange callback() {
    return [this](std::vector<mc::RecordingStream> streams) {
      std::lock_guard lock(mutex_);
      latest_ = std::move(streams);
      changed_.notify_all();
    };
  }
  // A stream of `application` that `fits` once the watch reports one, or nothing after 20 s.
  // (PipeWire may open a stream on the default input and move it to its target a moment later.)
  std::optional<mc::RecordingStream> wait_for(
      const std::string& application, const std::function<bool(const mc::RecordingStream&)>& fits = [](const auto&) { return true; }) {
    std::optional<mc::RecordingStream> found;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] {
      for (const auto& s : latest_)
        if (s.application == application && fits(s)) found = s;
      return found.has_value();
    });
    return found;
  }
  bool wait_until_gone(const std::string& application) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] {
      return std::none_of(latest_.begin(), latest_.end(), [&](const auto& s) { return s.application == application; });
    });
  }
  std::vector<mc::RecordingStream> latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<mc::RecordingStream> latest_;
};

}  // namespace

class RecordingStreamsOnEachServer : public testing::TestWithParam<fixtures::AudioServerKind> {};

INSTANTIATE_TEST_SUITE_P(RecordingStreams, RecordingStreamsOnEachServer,
                         testing::Values(fixtures::AudioServerKind::PulseAudio, fixtures::AudioServerKind::PipeWire),
                         [](const auto& info) { return fixtures::name_of(info.param); });

TEST_P(RecordingStreamsOnEachServer, TellsACallFromAMonitorRecorderAndOurOwnCapture) {
  fixtures::PrivateAudioServer server("streams-" + fixtures::name_of(GetParam()), GetParam());
  ASSERT_TRUE(server.up());
  Reports reports;
  mc::RecordingStreamWatch watch(reports.callback());

  std::optional<fixtures::ChildProcess> call;
  call.emplace(fixtures::recorder_command("mic", "Zoom Meeting", "us.zoom.Zoom"));
  // PipeWire shows a new stream paused until it runs.
  const auto stream = reports.wait_for("Zoom Meeting", [](const auto& s) { return !s.corked; });
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->application_id, "us.zoom.Zoom");
  EXPECT_FALSE(stream->from_monitor);
  EXPECT_FALSE(stream->own);
  EXPECT_FALSE(stream->level_meter);
  EXPECT_FALSE(stream->from_module);
  EXPECT_FALSE(stream->process_id.empty()) << "a call is known by its process";

  fixtures::ChildProcess monitor_recorder(fixtures::recorder_command("meeting_out.monitor", "Screen Recorder"));
  EXPECT_TRUE(reports.wait_for("Screen Recorder", [](const auto& s) { return s.from_monitor; }));

  {
    auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
    auto own = mc::audio_server_sources()->start_mic(std::move(sender), mc::CaptureClock::now());
    ASSERT_TRUE(own) << own.error().to_string();
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i, std::this_thread::sleep_for(100ms))
      for (const auto& s : reports.latest()) seen = seen || (s.own && !s.from_monitor);
    EXPECT_TRUE(seen) << "our own microphone stream";
  }

  // A loopback the server's own module records with: no client, no call.
  ASSERT_TRUE(server.pactl("load-module module-loopback source=mic sink=meeting_out"));
  bool module_seen = false;
  for (int i = 0; i < 200 && !module_seen; ++i, std::this_thread::sleep_for(100ms))
    for (const auto& s : reports.latest()) module_seen = module_seen || (s.from_module && !s.own);
  EXPECT_TRUE(module_seen) << "the loopback's stream";

  call.reset();
  EXPECT_TRUE(reports.wait_until_gone("Zoom Meeting"));
}

TEST_P(RecordingStreamsOnEachServer, FollowsTheServerThroughARestart) {
  fixtures::PrivateAudioServer server("streams-restart-" + fixtures::name_of(GetParam()), GetParam());
  ASSERT_TRUE(server.up());
  Reports reports;
  mc::RecordingStreamWatch watch(reports.callback());
  {
    fixtures::ChildProcess call(fixtures::recorder_command("mic", "Jitsi"));
    ASSERT_TRUE(reports.wait_for("Jitsi"));
    server.kill();
    EXPECT_TRUE(reports.wait_until_gone("Jitsi")) << "a server that is gone records nothing";
  }
  ASSERT_TRUE(server.restart());
  fixtures::ChildProcess call(fixtures::recorder_command("mic", "Jitsi after the restart"));
  EXPECT_TRUE(reports.wait_for("Jitsi after the restart"));
}
