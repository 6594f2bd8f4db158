// The application as a user sees it during a capture: the demo page with live levels and the
// transcript growing. Saves a screenshot next to the test binary (not part of the sources).
#include <atomic>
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
  // the transcript, then on and on until the picture is taken, so that the meters move in it however
  // long a loaded machine takes to transcribe.
  std::atomic<bool> taken{false};
  const auto talk = [&](meeting_capture::Channel channel, std::initializer_list<const char*> sentences,
                        const char* on_and_on, const char* voice) {
    std::vector<float> opening;
    for (const char* sentence : sentences) {
      const auto speech = fixtures::german_speech(sentence, voice);
      opening.insert(opening.end(), speech.begin(), speech.end());
      opening.resize(opening.size() + 24000, 0.0f);
    }
    const auto speech = fixtures::german_speech(on_and_on, voice);
    return std::thread([&harness, &taken, channel, opening = std::move(opening), speech] {
      harness.sources->play(channel, opening, /*paced=*/true);
      while (!taken) harness.sources->play(channel, speech, /*paced=*/true);
    });
  };
  std::vector<std::thread> speakers;
  speakers.push_back(talk(meeting_capture::Channel::Others,
                          {"Guten Morgen zusammen.", "Wir besprechen heute den Zeitplan.", "Gibt es Fragen dazu?"},
                          "Dann machen wir weiter mit dem Budget für das nächste Quartal und den Zahlen", "de"));
  speakers.push_back(talk(meeting_capture::Channel::Me,
                          {"Hallo, ich bin auch da.", "Der Zeitplan passt mir.", "Keine Fragen von mir."},
                          "Beim Budget habe ich noch eine Anmerkung zu den Reisekosten und den Schulungen", "de+f3"));

  // Judged on the picture itself: where the page lays out the meters and the transcript's speaker
  // labels, the screen shows their colours. One script asks for all four places.
  const char* const places[] = {"#level-me", "#level-others", "#transcript li.me .channel",
                                "#transcript li.others .channel"};
  const auto on_screen = [&] {
    QStringList selectors;
    for (const char* place : places) selectors << QStringLiteral("'%1'").arg(place);
    const auto boxes = eval(page, QStringLiteral("[%1].map(s => { const e = document.querySelector(s); if (!e) return []; "
                                                 "const r = e.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })")
                                      .arg(selectors.join(',')))
                           .toList();
    std::vector<QRect> areas;
    for (const auto& value : boxes) {
      const auto box = value.toList();
      if (box.size() != 4) {
        areas.emplace_back();
        continue;
      }
      const QPoint origin = harness.main()->view()->mapToGlobal(QPoint(box[0].toInt(), box[1].toInt()));
      areas.emplace_back(origin, QSize(box[2].toInt(), box[3].toInt()));
    }
    areas.resize(std::size(places));
    return areas;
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
  int meter_me = 0, meter_others = 0, line_me = 0, line_others = 0;
  const bool seen = wait_until(
      [&] {
        const auto areas = on_screen();
        picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        meter_me = pixels_of(picture, areas[0], meter);
        meter_others = pixels_of(picture, areas[1], meter);
        line_me = pixels_of(picture, areas[2], me_label);
        line_others = pixels_of(picture, areas[3], others_label);
        return meter_me >= 10 && meter_others >= 10 && line_me >= 5 && line_others >= 5;
      },
      120000);
  taken = true;
  EXPECT_TRUE(seen) << "no picture with both meters moving and a line of each side; last picture: meters "
                    << meter_me << " / " << meter_others << " px, labels " << line_me << " / " << line_others << " px";
  EXPECT_TRUE(picture.save(BREVORA_SCREENSHOT));
  for (auto& speaker : speakers) speaker.join();
  invoke(page, "stop_capture");
}

}  // namespace
