// The microphone's echo canceller: its CPU per meeting hour, and what it does to a meeting heard
// through speakers for three delays and three attenuations of the echo path.
#include <benchmark/benchmark.h>

#include <cmath>

#include "cpu_time.h"
#include "echo_canceller.h"
#include "support/audio_fixtures.h"
#include "support/echo_scene.h"

namespace {

namespace mc = meeting_capture;
constexpr std::size_t kRate = 16000;
constexpr std::size_t kChunk = 160;

// Ten minutes of the other side talking and pausing, and the microphone hearing it 60 ms later
// at -12 dB with the user's own voice in between.
void BM_EchoCancellerTenMinutes(benchmark::State& state) {
  const auto other = fixtures::german_speech("Wir besprechen heute die Planung für das nächste Quartal.");
  const auto user = fixtures::german_speech("Ja, das passt mir gut, danke.", "de+f3");
  std::vector<float> far, near;
  while (far.size() < 600 * kRate) {
    far.insert(far.end(), other.begin(), other.end());
    far.resize(far.size() + kRate, 0.0f);
    near.resize(far.size(), 0.0f);
    near.insert(near.end(), user.begin(), user.end());
    far.resize(near.size(), 0.0f);
  }
  far.resize(600 * kRate);
  near.resize(600 * kRate);
  for (std::size_t i = near.size() - 1; i >= 960; --i) near[i] += 0.25f * far[i - 960];

  double cpu = 0.0;
  for (auto _ : state) {
    auto canceller = mc::detail::EchoCanceller::create();
    if (!canceller) return state.SkipWithError(canceller.error().to_string().c_str());
    const auto now = mc::CaptureClock::now();
    const double start = bench::cpu_seconds();
    for (std::size_t at = 0; at < near.size(); at += kChunk) {
      (*canceller)->add_reference({std::vector<float>(far.begin() + at, far.begin() + at + kChunk), at / 16, mc::Channel::Others}, now);
      benchmark::DoNotOptimize((*canceller)->process_near({std::vector<float>(near.begin() + at, near.begin() + at + kChunk), at / 16, mc::Channel::Me}, now));
    }
    cpu += bench::cpu_seconds() - start;
  }
  state.counters["cpu_s_per_meeting_hour"] = cpu / static_cast<double>(state.iterations()) * 6.0;
}
BENCHMARK(BM_EchoCancellerTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

// One scene per echo path, through the whole pipeline with the canceller off and on.
void BM_EchoScene(benchmark::State& state) {
  const fixtures::EchoPath path{static_cast<int>(state.range(0)), -static_cast<double>(state.range(1))};
  const auto scene = fixtures::make_echo_scene(path);
  for (auto _ : state) {
    const auto off = fixtures::run_echo_scene(scene, false);
    const auto on = fixtures::run_echo_scene(scene, true);
    state.counters["echo_only_s"] = on.echo_only_seconds;
    state.counters["off_echo_s_as_me"] = off.echo_seconds_as_me;
    state.counters["on_echo_s_as_me"] = on.echo_seconds_as_me;
    state.counters["removed_pct"] = 100.0 * (1.0 - on.echo_seconds_as_me / on.echo_only_seconds);
    state.counters["off_echo_segments"] = off.echo_segments;
    state.counters["on_echo_segments"] = on.echo_segments;
    state.counters["off_echo_segment_s"] = off.echo_segment_seconds;
    state.counters["on_echo_segment_s"] = on.echo_segment_seconds;
    state.counters["utterances_covered_pct"] =
        100.0 * on.utterances_covered / static_cast<double>(scene.user_utterances.size());
  }
}
BENCHMARK(BM_EchoScene)
    ->ArgNames({"delay_ms", "attenuation_db"})
    ->ArgsProduct({{30, 100, 200}, {6, 12, 25}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
