// A meeting that never ends by itself, for the test that kills the application: runs the shell on
// the demo page at the origin it is given, records hand-played speech on both channels and
// writes, after each transcript segment the page receives, every segment the page has as one line
// of JSON.
#include <cstdio>
#include <thread>

#include <QApplication>

#include "shell/bridge.h"
#include "shell/run.h"
#include "shell_env.h"
#include "support/audio_fixtures.h"

// As in the window tests: Qt WebEngine frees some objects through a base of another size.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  shell::register_bridge_scheme();
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  shell::apply_application_identity();

  shell_test::Harness harness(QString::fromUtf8(argv[1]));
  harness.grant_permissions();
  if (!harness.start()) return 1;
  auto* page = harness.main()->page();
  if (shell_test::invoke(page, "start_capture", {{"channelId", "crash-1"}})["ok"]["status"] != "recording") return 1;

  std::thread speaker([sources = harness.sources] {
    auto speech = fixtures::german_speech("Der Bericht ist fertig, wir sprechen über den nächsten Schritt.");
    speech.resize(speech.size() + 16000, 0.0f);
    for (int turn = 0;; ++turn) sources->play(turn % 2 ? meeting_capture::Channel::Others : meeting_capture::Channel::Me, speech, true);
  });
  speaker.detach();
  for (std::size_t shown = 0;;) {
    nlohmann::json segments;
    shell_test::wait_until([&] { return (segments = shell_test::demo_events(page, "transcript:segment")).size() > shown; }, 600000);
    shown = segments.size();
    std::printf("%s\n", segments.dump().c_str());
  }
}
