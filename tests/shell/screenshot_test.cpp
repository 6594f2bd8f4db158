// The application as a user sees it during a capture: the demo page with live levels and the
// transcript growing. Saves a screenshot next to the test binary (not part of the sources).
#include <cmath>
#include <fstream>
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

// Tells the two remote voices of the scene apart by their loudness.
class LoudnessKeyed final : public meeting_capture::SpeakerEmbedder {
 public:
  meeting_capture::Result<std::vector<float>> embed(std::span<const float> samples) override {
    float peak = 0.0f;
    for (const float s : samples) peak = std::max(peak, std::abs(s));
    return peak > 0.4f ? std::vector<float>{0.0f, 1.0f} : std::vector<float>{1.0f, 0.0f};
  }
};

TEST(ScreenshotTest, ACaptureWithLevelsAndTranscriptOnScreen) {
  WebServer server;
  Harness harness(server.origin());
  harness.grant_permissions();
  // Two remote voices, labelled: the speaker model is in place, its embedder scripted.
  ::setenv("BREVORA_SPEAKERS", "1", 1);
  std::ofstream(harness.shell->app_data_dir() / "models" / "voxceleb_resnet34_LM.onnx") << "scripted";
  harness.load_speaker_embedder = [](const std::filesystem::path&)
      -> meeting_capture::Result<std::unique_ptr<meeting_capture::SpeakerEmbedder>> { return std::make_unique<LoudnessKeyed>(); };
  ASSERT_TRUE(harness.start());
  auto* page = harness.main()->page();
  ASSERT_EQ(invoke(page, "start_capture", {{"channelId", "demo"}})["ok"]["status"], "recording");

  // Both sides talk in real time, each its own sentences (the same words on both would be the
  // speakers' echo, and the canceller takes it): three with pauses, so that each side has lines in
  // the transcript, then on and on, so that the meters move while the picture is taken.
  // On "others" the second sentence is another, quieter participant.
  const auto talk = [](std::initializer_list<const char*> sentences, const char* on_and_on, const char* voice,
                       float second_sentence_level = 1.0f) {
    std::vector<float> audio;
    int n = 0;
    for (const char* sentence : sentences) {
      auto speech = fixtures::german_speech(sentence, voice);
      if (++n == 2)
        for (auto& s : speech) s *= second_sentence_level;
      audio.insert(audio.end(), speech.begin(), speech.end());
      audio.resize(audio.size() + 24000, 0.0f);
    }
    const auto speech = fixtures::german_speech(on_and_on, voice);
    for (int i = 0; i < 2; ++i) audio.insert(audio.end(), speech.begin(), speech.end());
    return audio;
  };
  const auto others = talk({"Guten Morgen zusammen.", "Wir besprechen heute den Zeitplan.", "Gibt es Fragen dazu?"},
                           "Dann machen wir weiter mit dem Budget für das nächste Quartal und den Zahlen", "de", 0.25f);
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
               pixels_of(picture, on_screen("#transcript li[data-speaker=\"others-1\"] .channel"), others_label) >= 5 &&
               pixels_of(picture, on_screen("#transcript li[data-speaker=\"others-2\"] .channel"), others_label) >= 5;
      },
      120000);
  EXPECT_TRUE(seen) << "no picture with both meters moving, a line of \"me\" and one of each remote speaker";
  EXPECT_TRUE(picture.save(BREVORA_SCREENSHOT));
  for (auto& speaker : speakers) speaker.join();
  invoke(page, "stop_capture");
  ::unsetenv("BREVORA_SPEAKERS");
}

}  // namespace
