// Meeting detection in the application: a call client that records the microphone of a private
// audio server is noticed, offered by a real notification service (dunst on a private session
// bus) and to the page, its action starts the note-taker; the call's end is offered ten seconds
// later and its action stops it. What is no call, a restart of the server and the off switch.
#include <chrono>
#include <cstdlib>

#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "shell_env.h"
#include "support/process.h"
#include "support/pulse_devices.h"

namespace {

using nlohmann::json;
using shell_test::demo_events;
using shell_test::Harness;
using shell_test::NotificationService;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string status_of(QWebEnginePage* page) { return invoke(page, "get_capture_state")["ok"]["status"]; }

double seconds_since(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Parameterised for the TEST_P case, which runs once per audio server. The TEST_F cases run once,
// have no parameter and must not call GetParam(); they get PulseAudio from the default of start().
class MeetingDetection : public testing::TestWithParam<fixtures::AudioServerKind> {
 protected:
  // The audio server and the notification service are confirmed up before the shell starts, and
  // the consents are given before it too, so that a click on the offer can start a capture
  // straight away.
  void start(const std::string& server_name, fixtures::AudioServerKind kind = fixtures::AudioServerKind::PulseAudio) {
    audio.emplace(server_name, kind);
    ASSERT_TRUE(audio->up());
    ASSERT_TRUE(notifications.up());
    harness.emplace(web.origin());
    harness->grant_permissions();
    ASSERT_TRUE(harness->start());
    page = harness->main()->page();
  }
  // One entry per event the page received, so the size counts the offers made.
  json detected() { return demo_events(page, "meeting:detected"); }

  WebServer web;
  NotificationService notifications;
  // Both are optional because start() builds them, the server from the test's arguments. Members
  // are destroyed in reverse order, so the harness goes before the audio server, the notifications
  // and the web server it uses.
  std::optional<fixtures::PrivateAudioServer> audio;
  std::optional<Harness> harness;
  QWebEnginePage* page = nullptr;
};

INSTANTIATE_TEST_SUITE_P(OnEachAudioServer, MeetingDetection,
                         testing::Values(fixtures::AudioServerKind::PulseAudio, fixtures::AudioServerKind::PipeWire),
                         [](const auto& info) { return fixtures::name_of(info.param); });

TEST_P(MeetingDetection, ACallIsOfferedItsActionStartsAndItsEndIsOffered) {
  start("meeting-" + fixtures::name_of(GetParam()), GetParam());
  // Taken before the recorder is launched, so the printed delay includes the start of that
  // process.
  const auto opened = Clock::now();
  std::optional<fixtures::ChildProcess> call;
  call.emplace(fixtures::recorder_command("mic", "Zoom Meeting", "us.zoom.Zoom"));
  ASSERT_TRUE(wait_until([&] { return detected().size() == 1; }));
  std::printf("meeting:detected %.2f s after the call opened the microphone\n", seconds_since(opened));
  EXPECT_EQ(detected()[0], json({{"application", "Zoom Meeting"}}));
  ASSERT_TRUE(wait_until([&] { return notifications.shown("Besprechung erkannt") == 1; }));
  EXPECT_EQ(notifications.shown("Zoom Meeting nutzt das Mikrofon. Mitschrift starten?"), 1);
  EXPECT_EQ(notifications.shown("Mitschrift starten"), 2) << "the action, which is also the default";

  ASSERT_TRUE(notifications.click());
  ASSERT_TRUE(wait_until([&] { return status_of(page) == "recording"; }));

  // Ends the recording process, which is how the call hangs up. The clock is read only afterwards,
  // so the time this takes is not counted towards the ten seconds.
  call.reset();
  const auto closed = Clock::now();
  ASSERT_TRUE(wait_until([&] { return demo_events(page, "meeting:ended").size() == 1; }));
  const double ended_after = seconds_since(closed);
  std::printf("meeting:ended %.2f s after the call closed\n", ended_after);
  EXPECT_GE(ended_after, 10.0);
  EXPECT_EQ(demo_events(page, "meeting:ended")[0], json({{"application", "Zoom Meeting"}}));
  ASSERT_TRUE(wait_until([&] { return notifications.shown("Besprechung beendet?") == 1; }));
  EXPECT_EQ(status_of(page), "recording") << "nothing stops by itself";
  ASSERT_TRUE(notifications.click());
  ASSERT_TRUE(wait_until([&] { return status_of(page) != "recording"; }));
  // Still the one offer from the beginning: neither the capture nor its end has caused another.
  EXPECT_EQ(detected().size(), 1u);
}

TEST_F(MeetingDetection, WhatIsNoCallIsNeverOfferedAndACallOnlyOnce) {
  start("meeting-no-call");
  {
    // The block ends this recording after about a second, too short to count as a call.
    fixtures::ChildProcess short_recording(fixtures::recorder_command("mic", "Voice Memo"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // This one records the monitor of an output, not the microphone; the next one does record the
  // microphone, but under the id of a volume control. Both keep running to the end of the test, so
  // a late offer for either would break the counts below too.
  fixtures::ChildProcess monitor(fixtures::recorder_command("meeting_out.monitor", "Screen Recorder"));
  fixtures::ChildProcess meter(fixtures::recorder_command("mic", "Lautstärke", "org.PulseAudio.pavucontrol"));
  // A wait that is expected to fail takes its full five seconds; it returns early only when
  // something was wrongly offered.
  EXPECT_FALSE(wait_until([&] { return !detected().empty(); }, 5000));
  EXPECT_EQ(notifications.shown("Besprechung erkannt"), 0);

  fixtures::ChildProcess call(fixtures::recorder_command("mic", "Jitsi Meet"));
  ASSERT_TRUE(wait_until([&] { return detected().size() == 1; }));
  fixtures::ChildProcess second_stream(fixtures::recorder_command("mic", "Jitsi Meet"));
  EXPECT_FALSE(wait_until([&] { return detected().size() > 1; }, 5000)) << "a second stream of the same call";
  EXPECT_EQ(notifications.shown("Besprechung erkannt"), 1);
}

TEST_F(MeetingDetection, ACallAfterTheAudioServerRestartedIsNoticed) {
  start("meeting-restart");
  // The shell keeps running while its server goes away and comes back, so it has to find the new
  // one by itself. The call starts only after that.
  audio->kill();
  ASSERT_TRUE(audio->restart());
  fixtures::ChildProcess call(fixtures::recorder_command("mic", "Teams"));
  EXPECT_TRUE(wait_until([&] { return detected().size() == 1; }));
}

TEST_F(MeetingDetection, TheOffSwitchTurnsItAllOff) {
  // Set before start() and removed right after it, so the switch has to be read while the shell
  // starts. Removing it keeps detection on for the tests that follow in the same process.
  setenv("BREVORA_MEETING_DETECTION", "0", 1);
  start("meeting-off");
  unsetenv("BREVORA_MEETING_DETECTION");
  fixtures::ChildProcess call(fixtures::recorder_command("mic", "Zoom Meeting"));
  EXPECT_FALSE(wait_until([&] { return !detected().empty(); }, 5000));
  EXPECT_EQ(notifications.shown("Besprechung erkannt"), 0);
}

}  // namespace
