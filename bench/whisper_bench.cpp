// Transcription of one 3.5 s segment with a model of large-v3-turbo's shapes (random q5_0
// weights): load time, whisper_full time, real-time factor and RSS, for one provider and for two
// at once, against whisper.cpp called directly with the same parameters; and one segment on a
// four-layer slice of it, short enough to repeat many times.
// Decoding is capped by the model's decoder context (see bench_models.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench_models.h"
#include "bench_segment.h"
#include "direct_whisper.h"
#include "memory_figures.h"

#include "meeting_capture/whisper_provider.h"
#include "support/audio_fixtures.h"

namespace {




void report(benchmark::State& state, double load_s, double full_s) {
  state.counters["load_s"] = load_s;
  state.counters["full_s"] = full_s;
  state.counters["rtf"] = full_s / bench::kSegmentSeconds;
  state.counters["rss_MB"] = bench::proc_status_mb("VmRSS");
  state.counters["peak_rss_MB"] = bench::proc_status_mb("VmHWM");
}

void provider_one_segment(benchmark::State& state, const std::filesystem::path& model_path) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto model = meeting_capture::WhisperModel::load(model_path);
    auto provider = model->create_provider(2);
    const double load_s = bench::seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    auto text = provider->transcribe(bench::speech_segment(), "de");
    report(state, load_s, bench::seconds_since(t1));
    if (!text) state.SkipWithError(text.error().to_string().c_str());
  }
}

void BM_ProviderOneSegment(benchmark::State& state) { provider_one_segment(state, bench::turbo_ctx64_model()); }
void BM_TurboSliceOneSegment(benchmark::State& state) { provider_one_segment(state, bench::turbo_slice_model()); }

void BM_ProviderTwoSegmentsAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto model = meeting_capture::WhisperModel::load(bench::turbo_ctx64_model());
    auto me = model->create_provider(2);
    auto others = model->create_provider(2);
    const double load_s = bench::seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    std::thread a([&] { (void)me->transcribe(bench::speech_segment(), "de"); });
    std::thread b([&] { (void)others->transcribe(bench::speech_segment(), "de"); });
    a.join();
    b.join();
    report(state, load_s, bench::seconds_since(t1));
  }
}

// whisper.cpp's own path with the same context and full parameters.
void BM_WhisperCppDirect(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(bench::turbo_ctx64_model().c_str(), direct_context_params());
    whisper_state* st = whisper_init_state(ctx);
    const double load_s = bench::seconds_since(t0);

    const whisper_full_params params = direct_whisper_params();
    const auto t1 = std::chrono::steady_clock::now();
    whisper_full_with_state(ctx, st, params, bench::speech_segment().data(), static_cast<int>(bench::speech_segment().size()));
    report(state, load_s, bench::seconds_since(t1));
    whisper_free_state(st);
    whisper_free(ctx);
  }
}

BENCHMARK(BM_WhisperCppDirect)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProviderOneSegment)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProviderTwoSegmentsAtOnce)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TurboSliceOneSegment)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
