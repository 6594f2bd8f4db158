#include "file_sources.h"

#include <atomic>
#include <thread>

#include "meeting_capture/resample.h"
#include "wav.h"

namespace capture_tool {
namespace mc = meeting_capture;
namespace {

class FileSource final : public mc::SourceHandle {
 public:
  FileSource(WavAudio audio, mc::AudioSender sender, mc::CaptureClock::time_point started_at, mc::Channel channel,
             bool fast)
      : thread_([this, audio = std::move(audio), sender = std::move(sender), started_at, channel, fast]() mutable {
          play(audio, sender, started_at, channel, fast);
        }) {}
  ~FileSource() override {
    stopping_ = true;
    thread_.join();
  }

 private:
  void play(const WavAudio& audio, mc::AudioSender& sender, mc::CaptureClock::time_point started_at,
            mc::Channel channel, bool fast) {
    mc::Resampler resampler(audio.rate, audio.channels);
    const std::size_t block = std::max<std::size_t>(1, audio.rate / 100) * audio.channels;
    std::uint64_t sent_samples = 0;
    for (std::size_t at = 0; at < audio.samples.size() && !stopping_; at += block) {
      const std::size_t n = std::min(block, audio.samples.size() - at);
      const std::uint64_t played_ms = (at + n) / audio.channels * 1000 / audio.rate;
      if (!fast) std::this_thread::sleep_until(started_at + std::chrono::milliseconds(played_ms));
      const auto now_ms = fast ? sent_samples / 16
                               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                mc::CaptureClock::now() - started_at)
                                                                .count());
      auto mono = resampler.process(std::span(audio.samples).subspan(at, n));
      sent_samples += mono.size();
      if (!mono.empty()) sender.send(mc::AudioChunk{std::move(mono), now_ms, channel});
    }
    sender.reset();  // end of file: this channel's input is over
  }

  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

class FileSources final : public mc::SourceFactory {
 public:
  explicit FileSources(FileSourceParams params) : params_(std::move(params)) {}

  mc::Result<std::unique_ptr<mc::SourceHandle>> start_mic(mc::AudioSender sender,
                                                          mc::CaptureClock::time_point started_at) override {
    return start(params_.me, std::move(sender), started_at, mc::Channel::Me);
  }
  mc::Result<std::unique_ptr<mc::SourceHandle>> start_system(mc::AudioSender sender,
                                                             mc::CaptureClock::time_point started_at) override {
    return start(params_.others, std::move(sender), started_at, mc::Channel::Others);
  }

 private:
  mc::Result<std::unique_ptr<mc::SourceHandle>> start(const std::filesystem::path& path, mc::AudioSender sender,
                                                      mc::CaptureClock::time_point started_at, mc::Channel channel) {
    WavAudio audio = read_wav(path);
    if (audio.rate == 0)
      return std::unexpected(mc::CaptureError::audio_device("cannot read 16-bit PCM WAV file " + path.string()));
    return std::make_unique<FileSource>(std::move(audio), std::move(sender), started_at, channel, params_.fast);
  }

  FileSourceParams params_;
};

}  // namespace

std::shared_ptr<mc::SourceFactory> file_sources(FileSourceParams params) {
  return std::make_shared<FileSources>(std::move(params));
}

}  // namespace capture_tool
