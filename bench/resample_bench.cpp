// Resampler throughput on the common device format, as a multiple of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "meeting_capture/resample.h"

namespace {

void BM_Resample48kStereo512(benchmark::State& state) {
  constexpr std::size_t kFrames = 512;
  std::vector<float> block(kFrames * 2);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i) * 0.01f);
  meeting_capture::Resampler resampler(48000, 2);
  for (auto _ : state) {
    auto out = resampler.process(block);
    benchmark::DoNotOptimize(out.data());
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * kFrames / 48000.0;
  // Rate counter divides by elapsed CPU time: seconds of audio per second of CPU.
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereo512);

}  // namespace
