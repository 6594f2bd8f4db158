// A meeting for the test that kills the application: runs the shell on the demo page at the origin
// it is given and records the given number of turns, a sentence each, "me" and "others" in turn.
// Both channels deliver all the time, as devices do: the one not speaking, silence. After each
// transcript segment the page receives it writes every segment the page has as one line of JSON;
// once the last sentence (with no pause after it) is played, "spoken".
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QApplication>

#include "shell/commands/bridge.h"
#include "shell/run.h"
#include "shell_env.h"
#include "support/audio_fixtures.h"

// As in the window tests: Qt WebEngine frees some objects through a base of another size.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int turns = std::atoi(argv[2]);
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

  std::thread turns_played([sources = harness.sources, turns] {
    const auto sentence = fixtures::german_speech("Der Bericht ist fertig, wir sprechen über den nächsten Schritt.");
    const auto play = [&](meeting_capture::Channel channel) {
      for (int turn = 0; turn < turns; ++turn) {
        const bool speaks = (turn % 2 == 0) == (channel == meeting_capture::Channel::Me);
        std::vector<float> sound = speaks ? sentence : std::vector<float>(sentence.size(), 0.0f);
        if (turn + 1 < turns) sound.resize(sound.size() + 16000, 0.0f);
        sources->play(channel, sound, true);
      }
    };
    std::thread others(play, meeting_capture::Channel::Others);
    play(meeting_capture::Channel::Me);
    others.join();
    std::printf("spoken\n");
  });
  turns_played.detach();
  for (std::size_t shown = 0;;) {
    nlohmann::json segments;
    shell_test::wait_until([&] { return (segments = shell_test::demo_events(page, "transcript:segment")).size() > shown; }, 600000);
    shown = segments.size();
    std::printf("%s\n", segments.dump().c_str());
  }
}
