// The application as a user sees it during a capture: the demo page with live levels and the
// transcript growing. Saves a screenshot next to the test binary (not part of the sources).
#include <initializer_list>
#include <thread>

#include <QImage>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineView>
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

  // Both sides talk in real time, each its own sentences (the same words on both would be the
  // speakers' echo, and the canceller takes it): three with pauses, so that each side has lines in
  // the transcript, then on and on, so that the meters move while the picture is taken.
  const auto talk = [](std::initializer_list<const char*> sentences, const char* on_and_on, const char* voice) {
    std::vector<float> audio;
    for (const char* sentence : sentences) {
      const auto speech = fixtures::german_speech(sentence, voice);
      audio.insert(audio.end(), speech.begin(), speech.end());
      audio.resize(audio.size() + 24000, 0.0f);
    }
    const auto speech = fixtures::german_speech(on_and_on, voice);
    for (int i = 0; i < 2; ++i) audio.insert(audio.end(), speech.begin(), speech.end());
    return audio;
  };
  const auto others = talk({"Guten Morgen zusammen.", "Wir besprechen heute den Zeitplan.", "Gibt es Fragen dazu?"},
                           "Dann machen wir weiter mit dem Budget für das nächste Quartal und den Zahlen", "de");
  const auto me = talk({"Hallo, ich bin auch da.", "Der Zeitplan passt mir.", "Keine Fragen von mir."},
                       "Beim Budget habe ich noch eine Anmerkung zu den Reisekosten und den Schulungen", "de+f3");
  std::vector<std::thread> speakers;
  speakers.emplace_back([&] { harness.sources->play(meeting_capture::Channel::Me, me, /*paced=*/true); });
  speakers.emplace_back([&] { harness.sources->play(meeting_capture::Channel::Others, others, /*paced=*/true); });

  // Judged on the picture itself: where the page lays out the meters and the transcript's speaker
  // labels, the screen shows their colours.
  const auto on_screen = [&](const char* selector) {
    const auto box = eval(page, QStringLiteral("(() => { const e = document.querySelector('%1'); if (!e) return []; "
                                               "const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()")
                                    .arg(selector))
                         .toList();
    if (box.size() != 4) return QRect();
    const QPoint origin = harness.main()->view()->mapToGlobal(QPoint(box[0].toInt(), box[1].toInt()));
    return QRect(origin, QSize(box[2].toInt(), box[3].toInt()));
  };
  const auto pixels_of = [](const QImage& picture, const QRect& area, QColor colour) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = picture.pixelColor(x, y);
        count += std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                     std::abs(c.blue() - colour.blue()) < 40;
      }
    return count;
  };
  const QColor meter("#22c55e"), me_label("#4f46e5"), others_label("#0ea5e9");  // the demo page's style
  QImage picture;
  const bool seen = wait_until(
      [&] {
        picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return pixels_of(picture, on_screen("#level-me"), meter) >= 10 &&
               pixels_of(picture, on_screen("#level-others"), meter) >= 10 &&
               pixels_of(picture, on_screen("#transcript li.me .channel"), me_label) >= 5 &&
               pixels_of(picture, on_screen("#transcript li.others .channel"), others_label) >= 5;
      },
      120000);
  EXPECT_TRUE(seen) << "no picture with both meters moving and a line of each side";
  EXPECT_TRUE(picture.save(BREVORA_SCREENSHOT));
  for (auto& speaker : speakers) speaker.join();
  invoke(page, "stop_capture");
}

}  // namespace
