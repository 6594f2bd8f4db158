// The microphone's echo canceller: its CPU per meeting hour, and what it does to a meeting heard
// through speakers for three delays and three attenuations of the echo path, and to another
// meeting with other voices, rooms and paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_time.h"
#include "echo/echo_canceller.h"
#include "support/audio_fixtures.h"
#include "support/canceller_run.h"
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
  fixtures::add_echo(near, far, 960, 0.25f);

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

// How much of the user's own voice comes through where both talk at once: the part of the
// canceller's output that is the user's signal, in dB (0: all of it).
double user_kept_in_double_talk_db(const fixtures::EchoScene& scene) {
  const auto cancelled = fixtures::cancel_echo(scene.me, scene.others);
  if (!cancelled) return NAN;
  const auto& out = *cancelled;
  // WebRTC's canceller hands its frames back a few milliseconds late: the user's signal is looked
  // for at the lag where it lies.
  double best_db = -INFINITY;
  for (std::size_t lag = 0; lag <= kChunk; ++lag) {
    double projected = 0, user_energy = 0;
    for (std::size_t frame = 0; frame + kChunk + lag <= std::min(out.size(), scene.user.size()); frame += kChunk) {
      double user = 0, far = 0, cross = 0;
      for (std::size_t i = frame; i < frame + kChunk; ++i) {
        user += double(scene.user[i]) * scene.user[i];
        far += double(scene.others[i]) * scene.others[i];
        cross += double(out[i + lag]) * scene.user[i];
      }
      if (user < 1e-6 * kChunk || far < 1e-6 * kChunk) continue;
      projected += cross;
      user_energy += user;
    }
    best_db = std::max(best_db, 20.0 * std::log10(std::max(projected, 1e-12) / user_energy));
  }
  return best_db;
}

// What a table of scenes adds up to: the share of echo-only speech seconds removed (overall and in
// the worst row) and of the user's turns kept.
struct SceneTotals {
  double echo_only = 0, leaked = 0, worst_removed = 100;
  int turns = 0, kept = 0;

  // The row's share removed.
  double add(const fixtures::EchoScene& scene, const fixtures::EchoOutcome& on) {
    const double removed = 100.0 * (1.0 - on.echo_seconds_as_me / on.echo_only_seconds);
    echo_only += on.echo_only_seconds;
    leaked += on.echo_seconds_as_me;
    worst_removed = std::min(worst_removed, removed);
    turns += static_cast<int>(scene.user_utterances.size());
    kept += on.utterances_covered;
    return removed;
  }
  void report(benchmark::State& state) const {
    state.counters["removed_pct_overall"] = 100.0 * (1.0 - leaked / echo_only);
    state.counters["removed_pct_worst_row"] = worst_removed;
    state.counters["turns_kept_pct"] = 100.0 * kept / turns;
  }
};

// The meeting scene's echo paths: three delays, three attenuations, three clock relations.
std::vector<fixtures::EchoPath> meeting_paths() {
  std::vector<fixtures::EchoPath> paths;
  for (const double drift : {0.0, -1.0, 1.0})
    for (const int delay : {30, 120, 250})
      for (const double attenuation : {-6.0, -12.0, -25.0}) paths.push_back({delay, attenuation, drift});
  return paths;
}

// Another meeting (three stretches of double talk, one of them a short interjection) with other
// voices, rooms and echo paths: scenes the canceller was not tuned on.
struct OtherScene {
  fixtures::EchoPath path;
  const char* far_voice;
  const char* user_voice;
  const char* room;
};
const OtherScene kOtherScenes[] = {
    {{80, -9.0, 0.0}, "de+m3", "de+f4", "reverb 60 50 60 100 20"},
    {{150, -4.0, 0.5}, "de+f2", "de+m2", "reverb 30 70 20 100 5"},
    {{45, -15.0, -0.7}, "de+m1", "de+f1", "reverb 70 30 90 100 30"},
    {{200, -8.0, 0.2}, "de+f5", "de+m4", "reverb 50 50 50 100 10"},
};

fixtures::EchoScene make_other_scene(const OtherScene& row) {
  const std::vector<fixtures::SceneTurn> turns = {
      {false, "Hallo und willkommen, heute sprechen wir über die Ergebnisse des letzten Monats.", 800},
      {false, "Der Umsatz ist gestiegen, aber die Kosten für den Versand sind ebenfalls höher geworden.", 700},
      {true, "Wie hoch sind die Versandkosten denn genau?", 1500},
      {false, "Ungefähr zwölf Prozent mehr als im Vorjahr, das müssen wir im Auge behalten.", 900},
      {true, "Das ist eine ganze Menge, sollten wir den Anbieter wechseln?", 0, 1500},
      {false, "Vielleicht, ich habe schon drei Angebote eingeholt und schicke sie euch heute Abend.", 1400},
      {false, "Außerdem brauchen wir noch jemanden für die Präsentation beim Kunden in Hamburg.", 900},
      {true, "Ich kann das übernehmen.", 0, 2500},
      {true, "Ich war letztes Jahr schon einmal dort und kenne die Leute.", 1200},
      {false, "Sehr gut, dann ist das geklärt. Gibt es noch weitere Themen für heute?", 1100},
      {true, "Nein, von meiner Seite nicht.", 1300},
      {false, "Dann machen wir Schluss, danke für eure Zeit und einen schönen Nachmittag.", 1000},
  };
  return fixtures::make_echo_scene(row.path, {turns, row.far_voice, row.user_voice, row.room});
}

// The meeting scene (two stretches of double talk) for three delays, three attenuations and three
// clock relations, through the whole pipeline: the share of the other side's speech seconds that
// still became "me" with the canceller on, and the user's turns kept. Prints one row per scene.
void BM_EchoScenes(benchmark::State& state) {
  for (auto _ : state) {
    SceneTotals totals;
    std::printf("%8s %8s %9s %9s %10s %10s %8s %6s %12s\n", "delay_ms", "atten_db", "drift_ms/s", "echo_s", "off_as_me_s",
                "on_as_me_s", "removed%", "kept", "user_in_dt_db");
    for (const auto& path : meeting_paths()) {
      const auto scene = fixtures::make_echo_scene(path);
      const auto off = path.drift_ms_per_s == 0.0 ? fixtures::run_echo_scene(scene, false) : fixtures::EchoOutcome{};
      const auto on = fixtures::run_echo_scene(scene, true);
      const double removed = totals.add(scene, on);
      std::printf("%8d %8.0f %9.0f %9.1f %10.1f %10.1f %8.1f %3d/%zu %12.1f\n", path.delay_ms, path.attenuation_db,
                  path.drift_ms_per_s, on.echo_only_seconds, off.echo_seconds_as_me, on.echo_seconds_as_me, removed,
                  on.utterances_covered, scene.user_utterances.size(), user_kept_in_double_talk_db(scene));
      std::fflush(stdout);
    }
    totals.report(state);
  }
}
BENCHMARK(BM_EchoScenes)->Unit(benchmark::kSecond)->Iterations(1);

// The other meeting's scenes. Prints one row per scene.
void BM_EchoOtherScenes(benchmark::State& state) {
  for (auto _ : state) {
    SceneTotals totals;
    std::printf("%8s %8s %9s %-24s %-12s %9s %10s %10s %8s %6s\n", "delay_ms", "atten_db", "drift_ms/s", "room", "voices",
                "echo_s", "off_as_me_s", "on_as_me_s", "removed%", "kept");
    for (const auto& row : kOtherScenes) {
      const auto scene = make_other_scene(row);
      const auto off = fixtures::run_echo_scene(scene, false);
      const auto on = fixtures::run_echo_scene(scene, true);
      const std::string voices = std::string(row.far_voice) + "/" + row.user_voice;
      std::printf("%8d %8.0f %9.1f %-24s %-12s %9.1f %10.1f %10.1f %8.1f %3d/%zu\n", row.path.delay_ms,
                  row.path.attenuation_db, row.path.drift_ms_per_s, row.room, voices.c_str(), on.echo_only_seconds,
                  off.echo_seconds_as_me, on.echo_seconds_as_me, totals.add(scene, on), on.utterances_covered,
                  scene.user_utterances.size());
      std::fflush(stdout);
    }
    totals.report(state);
  }
}
BENCHMARK(BM_EchoOtherScenes)->Unit(benchmark::kSecond)->Iterations(1);

// Every scene of both tables played five times side by side as fast as the pipeline takes them
// (the machine as loaded as in use), then once in real time: whether the six runs gave the same
// "me" segments (their bounds) and the same audio to transcribe, sample for sample. Prints one
// row per scene; real-time runs go eight at a time.
void BM_EchoScenesPlayedAgain(benchmark::State& state) {
  std::vector<std::pair<std::string, fixtures::EchoScene>> scenes;
  for (const auto& path : meeting_paths())
    scenes.emplace_back(std::to_string(path.delay_ms) + " ms " + std::to_string(static_cast<int>(path.attenuation_db)) +
                            " dB " + std::to_string(static_cast<int>(path.drift_ms_per_s)) + " ms/s",
                        fixtures::make_echo_scene(path));
  for (const auto& row : kOtherScenes) scenes.emplace_back(std::string("other ") + row.room, make_other_scene(row));
  for (auto _ : state) {
    std::vector<std::vector<fixtures::EchoOutcome>> runs;
    for (const auto& [name, scene] : scenes)
      runs.push_back(fixtures::run_echo_scenes_side_by_side(std::vector<const fixtures::EchoScene*>(5, &scene), false));
    for (std::size_t from = 0; from < scenes.size(); from += 8) {
      std::vector<const fixtures::EchoScene*> batch;
      for (std::size_t i = from; i < std::min(scenes.size(), from + 8); ++i) batch.push_back(&scenes[i].second);
      const auto real_time = fixtures::run_echo_scenes_side_by_side(batch, true);
      for (std::size_t i = 0; i < batch.size(); ++i) runs[from + i].push_back(real_time[i]);
    }
    int identical_rows = 0;
    std::printf("%-36s %9s %10s %s\n", "scene", "segments", "identical", "on_as_me_s per run");
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      const auto& row = runs[i];
      const bool identical = std::ranges::all_of(row, [&](const auto& run) { return fixtures::same_me(run, row.front()); });
      identical_rows += identical;
      std::printf("%-36s %9zu %10s", scenes[i].first.c_str(), row.front().me_segments.size(), identical ? "yes" : "NO");
      for (const auto& run : row) std::printf(" %.1f", run.echo_seconds_as_me);
      std::printf("\n");
      std::fflush(stdout);
    }
    state.counters["identical_rows"] = identical_rows;
    state.counters["rows"] = static_cast<double>(scenes.size());
  }
}
BENCHMARK(BM_EchoScenesPlayedAgain)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
