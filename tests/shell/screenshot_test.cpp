// The application as a user sees it during a capture: the demo page with live levels and the
// transcript growing. Saves a screenshot next to the test binary (not part of the sources).
#include <thread>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWebEnginePage>
#include <gtest/gtest.h>

#include "shell_env.h"
#include "support/audio_fixtures.h"

namespace {

using shell_test::eval;
using shell_test::Harness;
using shell_test::invoke;
using shell_test::wait_until;
using shell_test::WebServer;

TEST(ScreenshotTest, ACaptureWithLevelsAndTranscriptOnScreen) {
  WebServer server;
  Harness harness(server.origin());
  harness.grant_permissions();
  ASSERT_TRUE(harness.start());
  auto* page = harness.main()->page();
  ASSERT_EQ(invoke(page, "start_capture", {{"channelId", "demo"}})["ok"]["status"], "recording");

  std::vector<float> talk;
  for (const char* sentence : {"Guten Morgen zusammen.", "Wir besprechen heute den Zeitplan.", "Gibt es Fragen dazu?"}) {
    const auto speech = fixtures::german_speech(sentence);
    const auto pause = fixtures::silence(24000);
    talk.insert(talk.end(), speech.begin(), speech.end());
    talk.insert(talk.end(), pause.begin(), pause.end());
  }
  // Both sides talk in real time, so the meters move while the picture is taken.
  std::vector<std::thread> speakers;
  for (auto channel : {meeting_capture::Channel::Me, meeting_capture::Channel::Others})
    speakers.emplace_back([&, channel] { harness.sources->play(channel, talk, /*paced=*/true); });

  const auto shown = [&](const char* selector) { return eval(page, QStringLiteral("document.querySelectorAll('%1').length").arg(selector)).toInt(); };
  EXPECT_TRUE(wait_until([&] { return shown("#transcript li.me") >= 1 && shown("#transcript li.others") >= 1; }, 120000));
  EXPECT_TRUE(wait_until([&] {
    return eval(page, "parseFloat(document.getElementById('level-me').style.width) > 0 && "
                      "parseFloat(document.getElementById('level-others').style.width) > 0").toBool();
  }));
  const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
  EXPECT_TRUE(screen.save(BREVORA_SCREENSHOT));
  for (auto& speaker : speakers) speaker.join();
  invoke(page, "stop_capture");
}

}  // namespace
