// Events reach the allowed pages of every window, with complete snapshots.
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "shell/desktop/scratchpad.h"
#include "shell_env.h"
#include "support/audio_fixtures.h"

namespace {

using nlohmann::json;
using shell_test::demo_events;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;

// Two pages watch one capture: the main window starts it and the Scratchpad stops it. The checks
// in the loop are the same for both, so an event that went only to the page that issued the
// command would fail the test.
TEST(EventsTest, EveryWindowFollowsACaptureFromStartToIdle) {
  WebServer server;
  Harness harness(server.origin());
  harness.grant_permissions();
  ASSERT_TRUE(harness.shell->create_main_window());
  ASSERT_TRUE(shell::scratchpad::open(*harness.shell));
  auto* main = harness.main()->page();
  auto* pad = harness.shell->window(shell::kScratchpadLabel)->page();
  ASSERT_TRUE(shell_test::wait_for_demo(main));
  ASSERT_TRUE(shell_test::wait_for_demo(pad));

  ASSERT_EQ(invoke(main, "start_capture", {{"channelId", "c1"}})["ok"]["status"], "recording");
  auto speech = fixtures::german_speech("Guten Morgen, wir beginnen jetzt mit der Besprechung.");
  const auto pause = fixtures::silence(32000);  // lets the detector close the segment
  speech.insert(speech.end(), pause.begin(), pause.end());
  harness.sources->play(meeting_capture::Channel::Me, speech);
  // Both waits come before the stop, so that a finished segment and a level event exist; the final
  // snapshot is compared with the segments and the first level event is read by index.
  ASSERT_TRUE(wait_until([&] { return !demo_events(pad, "transcript:segment").empty(); }, 120000));
  ASSERT_TRUE(wait_until([&] { return !demo_events(pad, "capture:level").empty(); }));
  invoke(pad, "stop_capture");

  for (auto* page : {main, pad}) {
    // The stop is followed by further work, so the last status is polled until it is "idle", and
    // the list is then read once more for the checks.
    ASSERT_TRUE(wait_until([&] {
      const auto statuses = demo_events(page, "capture:status");
      return !statuses.empty() && statuses.back()["status"] == "idle";
    }, 120000));
    const auto statuses = demo_events(page, "capture:status");
    std::vector<std::string> seen;
    for (const auto& s : statuses) {
      seen.push_back(s["status"]);
      // A complete snapshot every time: every key, the capture's channel id.
      EXPECT_EQ(s.size(), 5u) << s;
      for (const char* key : {"status", "channelId", "elapsedMs", "segments", "error"}) EXPECT_TRUE(s.contains(key)) << s;
      EXPECT_EQ(s["channelId"], "c1");
    }
    // Only the first two states and the last are fixed; what comes between "recording" and "idle"
    // is left open.
    EXPECT_EQ(seen.front(), "starting");
    EXPECT_EQ(seen.at(1), "recording");
    EXPECT_EQ(seen.back(), "idle");
    // The final snapshot holds the whole transcript the page received one by one.
    EXPECT_EQ(statuses.back()["segments"], demo_events(page, "transcript:segment"));
    // The whole list is compared: exactly one progress event, already done, with 0 bytes loaded
    // and a null total.
    EXPECT_EQ(demo_events(page, "model:download-progress"),
              json::array({{{"model", "large-v3-turbo-q5_0"}, {"downloadedBytes", 0}, {"totalBytes", nullptr}, {"done", true}}}));
    EXPECT_EQ(demo_events(page, "capture:level")[0]["channel"].is_string(), true);
  }
}

}  // namespace
