// The capture journal's cost: one line written and flushed to the disk per transcript segment,
// against the rate segments arrive at (at most one per channel every few seconds); and what a
// slow disk costs the window.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/capture_control.h"
#include "capture/capture_events.h"
#include "capture/capture_journal.h"
#include "support/audio_fixtures.h"
#include "support/recording_app.h"

namespace {

namespace fs = std::filesystem;

void BM_JournalAppendAndFlush(benchmark::State& state) {
  // On the disk the application data lives on, as in use.
  const auto dir = fs::temp_directory_path() / ("brevora-journal-bench-" + std::to_string(::getpid()));
  app::CaptureJournal journal(dir / app::kJournalFileName);
  auto writer = journal.lock();
  writer.begin("bench", std::chrono::system_clock::now());
  meeting_capture::TranscriptSegment segment{meeting_capture::Channel::Me, 0, 3500,
                                             "Wir beginnen mit dem Bericht aus der Entwicklung und sprechen dann über die Termine."};
  for (auto _ : state) {
    segment.start_ms += 3500;
    segment.end_ms += 3500;
    writer.append(segment);
  }
  // A meeting hour at one segment per channel every 3.5 s, the busiest it gets.
  const double per_hour = 2 * 3600.0 / 3.5;
  state.counters["segments_per_meeting_hour"] = per_hour;
  state.SetLabel("journal on " + dir.string());
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalAppendAndFlush)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

// The UI thread beside a slow disk: a capture whose journal takes 1.5 s per flush (a spinning disk
// under load, a network home directory) while its segments arrive, and the window's own readers
// of the record (the meeting prompts' check every 100 ms, here every 10 ms) timed. The figure is
// the longest such read; a reader that waited for the disk would wait about 1.5 s.
void BM_UiThreadBesideASlowDisk(benchmark::State& state) {
  using namespace std::chrono_literals;
  for (auto _ : state) {
    auto app = std::make_shared<fixtures::RecordingApp>(fs::temp_directory_path() /
                                                        ("brevora-slow-disk-bench-" + std::to_string(::getpid())));
    app->store_permissions(R"({"systemAudioGranted":true})");
    app->install_models();
    std::atomic<int> flushes = 0;
    app->manager = std::make_shared<app::CaptureManager>(app->data_dir / app::kJournalFileName, [&](int fd) {
      ++flushes;
      std::this_thread::sleep_for(1500ms);
      return ::fdatasync(fd);
    });
    if (!app::start_capture(*app, *app->manager, "slow-disk")) {
      state.SkipWithError("the capture did not start");
      return;
    }
    const auto sentence = fixtures::german_speech("Wir beginnen mit dem Bericht aus der Entwicklung.");
    std::thread talk([&] {
      for (int i = 0; i < 4; ++i) app->sources->play(meeting_capture::Channel::Others, sentence, true);
    });
    std::chrono::nanoseconds longest{0};
    while (app->events(app::kSegmentEvent).size() < 4) {
      const auto asked = std::chrono::steady_clock::now();
      (void)app::get_capture_state(*app->manager);
      longest = std::max(longest, std::chrono::steady_clock::now() - asked);
      std::this_thread::sleep_for(10ms);
    }
    talk.join();
    (void)app::stop_capture(*app, *app->manager);
    app->wait_for(app::kStatusEvent, 5);
    state.counters["longest_wait_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["flushes"] = flushes.load();
    fs::remove_all(app->data_dir);
  }
}
BENCHMARK(BM_UiThreadBesideASlowDisk)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
