// Model download throughput against `curl -o` for the same 600 MB file from the loopback server,
// with SHA-256 computed on the way, and the peak RSS growth of the download.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "meeting_capture/model.h"
#include "support/process.h"

namespace {

// Times the model download against a local Python server that each benchmark starts for itself.
// The first benchmark fetches the same bytes with our downloader and then with curl, clearing the
// directory in between; the second lets the server fall silent and measures how late the download
// fails. Both run a single iteration, since one transfer or timeout is long enough to measure.
constexpr std::uint64_t kBytes = 600'000'000;

// Reads the kernel's high-water mark for this process, given in kB: "VmHWM: 20480 kB" becomes 20.
// The mark does not fall when memory is freed, so a difference of two readings shows only growth
// beyond the earlier peak.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

void BM_DownloadAgainstCurl(benchmark::State& state) {
  fixtures::ChildProcess server({"python3", BREVORA_TESTS_DIR "/support/download_server.py"});
  // The server prints its port as its first line, and the URL is built from that.
  const std::string url = "http://127.0.0.1:" + server.read_line() + "/file/" + std::to_string(kBytes);
  const auto dir = std::filesystem::temp_directory_path() / "brevora-download-bench";
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    const double rss_before = peak_rss_mb();
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = meeting_capture::ensure_model_downloaded({"bench", url, "model.bin", std::nullopt}, dir,
                                                                 [](meeting_capture::DownloadProgress) {});
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!result) {
      state.SkipWithError(result.error().to_string().c_str());
      return;
    }
    const double rss_growth = peak_rss_mb() - rss_before;
    std::filesystem::remove_all(dir);
    // curl -o does not create missing directories, so the one just removed has to be made again.
    std::filesystem::create_directories(dir);

    const auto t1 = std::chrono::steady_clock::now();
    fixtures::run_command("curl -s -o " + (dir / "curl.bin").string() + " " + url);
    const double curl = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::filesystem::remove_all(dir);

    state.counters["ours_MB_per_s"] = static_cast<double>(kBytes) / 1e6 / ours;
    state.counters["curl_MB_per_s"] = static_cast<double>(kBytes) / 1e6 / curl;
    // Both moved the same bytes, so the times divided the other way round give the ratio of the
    // speeds: 0.5 s for ours and 0.4 s for curl make 0.8. Above 1, ours is faster.
    state.counters["ratio_to_curl"] = curl / ours;
    state.counters["peak_rss_growth_MB"] = rss_growth;
  }
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// How long after the server fell silent the download gives up, against its 3 s limit: while the
// body flows (the server stops after 200 kB) and before any byte of it (headers never come).
void BM_SilenceNoticed(benchmark::State& state) {
  fixtures::ChildProcess server({"python3", BREVORA_TESTS_DIR "/support/download_server.py"});
  const std::string base = "http://127.0.0.1:" + server.read_line();
  const auto dir = std::filesystem::temp_directory_path() / "brevora-silence-bench";
  meeting_capture::DownloadOptions options;
  options.stall_timeout = std::chrono::seconds(3);
  for (auto _ : state) {
    for (const char* path : {"/stall/200000", "/silent"}) {
      std::filesystem::remove_all(dir);
      const auto begin = std::chrono::steady_clock::now();
      const auto result = meeting_capture::ensure_model_downloaded({"bench", base + path, "model.bin", std::nullopt}, dir,
                                                                   [](meeting_capture::DownloadProgress) {}, options);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      // Here success is the failure: a finished download would mean that the silence went
      // unnoticed.
      if (result) return state.SkipWithError("the download did not fail");
      // The 3.0 must match the stall_timeout set above. A failure after 3.2 s counts as 0.2 s
      // late, which includes connecting and, for the first path, receiving the 200 kB.
      state.counters[std::string(path) == "/silent" ? "late_s_before_the_body" : "late_s_in_the_body"] = elapsed - 3.0;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SilenceNoticed)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
