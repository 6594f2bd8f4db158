// The capture journal's cost: one line written and flushed to the disk per transcript segment,
// against the rate segments arrive at (at most one per channel every few seconds).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include "capture/capture_journal.h"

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
