// One speaker embedding at the network's real shapes (random weights): filter banks and the
// ResNet on ggml's CPU backend, as the capture runs it per segment, on one thread and on two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench_models.h"
#include "compute_backends.h"
#include "cpu_time.h"
#include "meeting_capture/speakers.h"
#include "meeting_capture/whisper_provider.h"
#include "memory_figures.h"
#include "support/audio_fixtures.h"

namespace mc = meeting_capture;

static void BM_SpeakerEmbedding(benchmark::State& state) {
  // ggml's modules are loaded before the figure is taken: a capture has them already.
  static const double before_load_mb = (mc::detail::ensure_compute_backends(), bench::proc_status_mb("VmRSS"));
  static std::map<std::int64_t, mc::Result<std::unique_ptr<mc::SpeakerEmbedder>>> embedders;
  const auto threads = static_cast<std::int32_t>(state.range(1));
  if (!embedders.contains(threads)) embedders.emplace(threads, mc::load_speaker_embedder(bench::speaker_resnet34_model(), threads));
  auto& embedder = embedders.at(threads);
  if (!embedder) {
    state.SkipWithError(embedder.error().to_string().c_str());
    return;
  }
  static const auto speech = fixtures::german_speech(
      "Wir besprechen jetzt die Zahlen des letzten Quartals, und danach die Planung fuer das naechste Jahr.");
  std::vector<float> audio(static_cast<std::size_t>(state.range(0)) * 16);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  const double cpu0 = bench::cpu_seconds();
  for (auto _ : state) benchmark::DoNotOptimize((*embedder)->embed(audio));
  state.counters["cpu_s_per_embedding"] = (bench::cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  // What the loaded network and its buffers for this length hold, beside the rest of the program.
  state.counters["rss_mb_over_unloaded"] = bench::proc_status_mb("VmRSS") - before_load_mb;
}
// Milliseconds of audio, threads: the capture's one thread beside two of a transcriber's.
BENCHMARK(BM_SpeakerEmbedding)
    ->ArgsProduct({{1000, 3500, 6500}, {1, 2}})
    ->ArgNames({"ms", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
