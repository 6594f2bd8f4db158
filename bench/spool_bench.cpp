// The spool's memory, as peak RSS above what the process held before:
// - `read`: one 1 s read at minute 119 of a two-hour spool file, opened afresh (as a transcriber
//   reads its first waiting window back);
// - `finish`: a cut-off 60-minute meeting heard again from its spool, as its finishing does, with
//   the tiny Parakeet model behind a first call that takes 10 s (`finish MINUTES`: shorter).
//   spool_bench [read] [finish [MINUTES]]   (both without arguments; a few minutes in a release build)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "memory_figures.h"
#include "meeting_capture/pipeline.h"
#include "meeting_capture/spool.h"
#include "spool/pcm16.h"
#include "spool/spool_writer.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"
#include "wanted_parts.h"

namespace {

namespace fs = std::filesystem;
namespace mc = meeting_capture;
using namespace std::chrono_literals;

// jfk.wav and a second of silence, over and over: `minutes` of a channel's spool.
void write_spool(const fs::path& file, mc::Channel channel, int minutes) {
  auto speech = fixtures::read_wav(fixtures::shared_dir() / "audio/jfk.wav").samples;
  speech.resize(speech.size() + 16000, 0.0f);
  const auto pcm = mc::detail::quantise(speech);
  auto writer = mc::detail::SpoolWriter::create(file, channel);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().to_string().c_str());
    std::exit(1);
  }
  const std::uint64_t samples = static_cast<std::uint64_t>(minutes) * 60 * 16000;
  for (std::uint64_t at = 0; at < samples; at += pcm.size()) (*writer)->write(at, pcm);
}

void far_read() {
  const fs::path dir = fs::temp_directory_path() / ("brevora-spool-bench-read-" + std::to_string(::getpid()));
  const auto file = mc::spool_file(dir, mc::Channel::Others);
  write_spool(file, mc::Channel::Others, 120);
  const double before = bench::proc_status_mb("VmRSS");
  bench::reset_peak_rss();
  auto reader = mc::SpoolReader::open(file);
  if (!reader) std::exit(1);
  const auto samples = reader->read(std::uint64_t{119} * 60 * 16000, 16000);
  if (!samples || samples->size() != 16000) std::exit(1);
  std::printf("a 1 s read at minute 119 of a two-hour spool (%.0f MB): peak RSS %.1f MB above the %.1f MB before\n",
              static_cast<double>(fs::file_size(file)) / 1e6, bench::proc_status_mb("VmHWM") - before, before);
  fs::remove_all(dir);
}

// Parakeet's tiny model, its first call 10 s long: what the replay cuts meanwhile waits.
class SlowFirstCall final : public mc::TranscriptionProvider {
 public:
  explicit SlowFirstCall(std::unique_ptr<mc::TranscriptionProvider> real) : real_(std::move(real)) {}
  mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view> language) override {
    if (first_) std::this_thread::sleep_for(10s);
    first_ = false;
    return real_->transcribe(samples, language);
  }

 private:
  std::unique_ptr<mc::TranscriptionProvider> real_;
  bool first_ = true;
};

void finish(int minutes) {
  const fs::path dir = fs::temp_directory_path() / ("brevora-spool-bench-finish-" + std::to_string(::getpid()));
  for (const auto channel : {mc::Channel::Me, mc::Channel::Others}) write_spool(mc::spool_file(dir, channel), channel, minutes);
  mc::CaptureParams params;
  params.model_path = fixtures::tiny_parakeet_model();
  params.transcriber = mc::Transcriber::Parakeet;
  params.vad_model_path = fixtures::silero_model();
  params.spool_folder = dir;
  params.replay_spool = true;
  params.echo_cancellation = false;
  params.create_provider = [](const mc::TranscriptionModel& model, mc::Channel channel)
      -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    auto real = mc::CaptureParams::default_provider(model, channel);
    if (!real) return std::unexpected(real.error());
    return std::make_unique<SlowFirstCall>(std::move(*real));
  };
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0, segments = 0;
  const double before = bench::proc_status_mb("VmRSS");
  bench::reset_peak_rss();
  const auto start = std::chrono::steady_clock::now();
  auto replay = mc::MeetingCapture::start(std::move(params), [&](mc::CaptureEvent event) {
    std::lock_guard lock(mutex);
    segments += std::holds_alternative<mc::CaptureEvent::Transcript>(event.value);
    finished += std::holds_alternative<mc::CaptureEvent::ChannelFinished>(event.value);
    changed.notify_all();
  });
  if (!replay) {
    std::fprintf(stderr, "%s\n", replay.error().to_string().c_str());
    std::exit(1);
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == 2; });
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("a cut-off %d-minute meeting heard again, its first call 10 s: %d segments in %.0f s, peak RSS %.1f MB "
              "above the %.1f MB before\n",
              minutes, segments, seconds, bench::proc_status_mb("VmHWM") - before, before);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const auto wanted = [&](const char* part) { return bench::wanted_part(argc, argv, part); };
  if (wanted("read")) far_read();
  if (wanted("finish")) {
    int minutes = 60;
    for (int i = 1; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "finish") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
    finish(minutes);
  }
  return 0;
}
