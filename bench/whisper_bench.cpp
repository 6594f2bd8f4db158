// Transcription of one 3.5 s segment with a model of large-v3-turbo's shapes (random q5_0
// weights): load time, whisper_full time, real-time factor and RSS, for one provider and for two
// at once, against whisper.cpp called directly with the same parameters; and one segment on a
// four-layer slice of it, short enough to repeat many times.
//
// Decoding is capped by the generated model's decoder context of 64 positions (at most about 28
// tokens per segment, like real speech of 3.5 s); random weights would otherwise decode to the
// 224-token limit on every temperature fallback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "direct_whisper.h"

#include "meeting_capture/whisper_provider.h"
#include "support/audio_fixtures.h"
#include "whisper_test_model.h"

namespace {

constexpr double kSegmentSeconds = 3.5;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resident and peak resident memory in MB, from /proc.
double proc_status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0.0;
}

// Generated once per build tree, then reused.
std::filesystem::path generated_model(const std::string& name, const test_model::Dimensions& dims) {
  const std::filesystem::path dir = BREVORA_BENCH_MODEL_DIR;
  std::filesystem::create_directories(dir);
  const auto p = dir / name;
  if (!std::filesystem::exists(p)) {
    std::fprintf(stderr, "generating %s ...\n", p.c_str());
    if (const auto error = test_model::write(p.string() + ".part", dims); !error.empty()) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    std::filesystem::rename(p.string() + ".part", p);
  }
  return p;
}

test_model::Dimensions turbo_dims() {
  auto dims = test_model::large_v3_turbo();
  dims.n_text_ctx = 64;
  return dims;
}

const std::filesystem::path& turbo_model() {
  static const auto path = generated_model("random-large-v3-turbo-q5_0-ctx64.bin", turbo_dims());
  return path;
}

// large-v3-turbo's widths with 4 of its 32 encoder layers: the same kernels in an eighth of the
// time, for comparisons that need many runs on a noisy machine.
const std::filesystem::path& turbo_slice_model() {
  static const auto path = [] {
    auto dims = turbo_dims();
    dims.n_audio_layer = 4;
    return generated_model("random-large-v3-turbo-q5_0-ctx64-4layers.bin", dims);
  }();
  return path;
}

const std::vector<float>& segment() {
  static const std::vector<float> samples = [] {
    auto s = fixtures::german_speech("Wir sehen uns morgen früh um neun Uhr im Besprechungsraum.");
    s.resize(static_cast<std::size_t>(kSegmentSeconds * 16000), 0.0f);
    return s;
  }();
  return samples;
}

void report(benchmark::State& state, double load_s, double full_s) {
  state.counters["load_s"] = load_s;
  state.counters["full_s"] = full_s;
  state.counters["rtf"] = full_s / kSegmentSeconds;
  state.counters["rss_MB"] = proc_status_mb("VmRSS");
  state.counters["peak_rss_MB"] = proc_status_mb("VmHWM");
}

void provider_one_segment(benchmark::State& state, const std::filesystem::path& model_path) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto model = meeting_capture::WhisperModel::load(model_path);
    auto provider = model->create_provider(2);
    const double load_s = seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    auto text = provider->transcribe(segment(), "de");
    report(state, load_s, seconds_since(t1));
    if (!text) state.SkipWithError(text.error().to_string().c_str());
  }
}

void BM_ProviderOneSegment(benchmark::State& state) { provider_one_segment(state, turbo_model()); }
void BM_TurboSliceOneSegment(benchmark::State& state) { provider_one_segment(state, turbo_slice_model()); }

void BM_ProviderTwoSegmentsAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto model = meeting_capture::WhisperModel::load(turbo_model());
    auto me = model->create_provider(2);
    auto others = model->create_provider(2);
    const double load_s = seconds_since(t0);
    const auto t1 = std::chrono::steady_clock::now();
    std::thread a([&] { (void)me->transcribe(segment(), "de"); });
    std::thread b([&] { (void)others->transcribe(segment(), "de"); });
    a.join();
    b.join();
    report(state, load_s, seconds_since(t1));
  }
}

// whisper.cpp's own path with the same context and full parameters.
void BM_WhisperCppDirect(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(turbo_model().c_str(), direct_context_params());
    whisper_state* st = whisper_init_state(ctx);
    const double load_s = seconds_since(t0);

    const whisper_full_params params = direct_whisper_params();
    const auto t1 = std::chrono::steady_clock::now();
    whisper_full_with_state(ctx, st, params, segment().data(), static_cast<int>(segment().size()));
    report(state, load_s, seconds_since(t1));
    whisper_free_state(st);
    whisper_free(ctx);
  }
}

BENCHMARK(BM_WhisperCppDirect)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProviderOneSegment)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProviderTwoSegmentsAtOnce)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TurboSliceOneSegment)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
