// One channel's accumulator with the Silero detector over 10 minutes of mixed audio, and the
// buffer growth over a 10-minute silent stretch.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>

#include "meeting_capture/vad.h"
#include "cpu_time.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"

namespace {

using bench::cpu_seconds;

constexpr std::size_t kRate = 16000;
// 10 ms at 16 kHz. The ten minutes hold exactly 60000 such chunks, so the last `subspan` stays
// within the audio.
constexpr std::size_t kChunk = 160;

using fixtures::silero_model;

// Ten minutes: German speech, pauses and quiet noise, repeated.
const std::vector<float>& mixed_audio() {
  // Built on the first call and reused, so later calls cost nothing.
  static const std::vector<float> audio = [] {
    const auto speech = fixtures::german_speech(
        "Wir besprechen heute die Planung für das nächste Quartal und die offenen Punkte aus der letzten Woche.");
    const auto noise = fixtures::white_noise(2 * kRate, -40.0);
    std::vector<float> out;
    // Whole rounds of speech, two seconds of noise and one second of zeros are added until ten
    // minutes are reached; the final resize cuts the excess.
    while (out.size() < 600 * kRate) {
      out.insert(out.end(), speech.begin(), speech.end());
      out.insert(out.end(), noise.begin(), noise.end());
      out.resize(out.size() + kRate, 0.0f);
    }
    out.resize(600 * kRate);
    return out;
  }();
  return audio;
}

// A fresh accumulator with the Silero detector, or the benchmark skipped with the reason.
std::optional<meeting_capture::SegmentAccumulator> silero_accumulator(benchmark::State& state) {
  auto detector = meeting_capture::SileroDetector::load(silero_model());
  if (!detector) {
    state.SkipWithError(detector.error().to_string().c_str());
    return std::nullopt;
  }
  // Builds the accumulator in place inside the optional from the moved detector.
  return std::optional<meeting_capture::SegmentAccumulator>(std::in_place, std::move(*detector));
}

void BM_SileroAccumulatorTenMinutes(benchmark::State& state) {
  const auto& audio = mixed_audio();
  std::size_t segments = 0;
  double cpu = 0.0;
  for (auto _ : state) {
    auto acc = silero_accumulator(state);
    if (!acc) return;
    // Started after the detector is loaded, so loading is not part of the figure.
    const double start = cpu_seconds();
    for (std::size_t at = 0; at < audio.size(); at += kChunk)
      if (acc->push(at / 16, std::span(audio).subspan(at, kChunk))) ++segments;
    // Speech still open when the audio ends comes out only here and would otherwise be missing
    // from the count.
    if (acc->flush()) ++segments;
    cpu += cpu_seconds() - start;
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * 600.0;
  // 600 s of audio in 6 s of CPU time gives 100.
  state.counters["audio_s_per_cpu_s"] = audio_seconds / cpu;
  state.counters["segments"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SileroAccumulatorTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SilentStretchBufferPeak(benchmark::State& state) {
  const std::vector<float> chunk(kChunk, 0.0f);
  std::size_t peak = 0;
  for (auto _ : state) {
    auto acc = silero_accumulator(state);
    if (!acc) return;
    for (std::size_t at = 0; at < 600 * kRate; at += kChunk) {
      (void)acc->push(at / 16, chunk);
      // Read after each push, since the buffer may shrink again later. A peak of 16000 floats is
      // reported as 0.064 MB.
      peak = std::max(peak, acc->buffered_samples());
    }
  }
  state.counters["peak_buffer_MB"] = static_cast<double>(peak * sizeof(float)) / 1e6;
}
BENCHMARK(BM_SilentStretchBufferPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
