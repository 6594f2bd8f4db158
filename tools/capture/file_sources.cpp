#include "file_sources.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "meeting_capture/resample.h"
#include "wav.h"

namespace capture_tool {
namespace mc = meeting_capture;
namespace {

// Reads the file 10 ms at a time while it plays: only a block is held, whatever the file's length.
class FileSource final : public mc::SourceHandle {
 public:
  FileSource(WavReader reader, mc::AudioSender sender, mc::CaptureClock::time_point started_at, mc::Channel channel,
             bool fast)
      : thread_([this, reader = std::move(reader), sender = std::move(sender), started_at, channel, fast]() mutable {
          play(reader, sender, started_at, channel, fast);
        }) {}
  ~FileSource() override {
    stopping_ = true;
    thread_.join();
  }

 private:
  void play(WavReader& reader, mc::AudioSender& sender, mc::CaptureClock::time_point started_at, mc::Channel channel,
            bool fast) {
    mc::Resampler resampler(reader.rate(), reader.channels());
    const std::size_t block_frames = std::max<std::size_t>(1, reader.rate() / 100);
    std::uint64_t read_frames = 0;
    std::uint64_t sent_samples = 0;
    while (!stopping_) {
      auto block = reader.read(block_frames);
      if (block.empty()) break;
      read_frames += block.size() / reader.channels();
      // Real time: the block arrives when the file has played up to its end, and is stamped
      // with that instant of the file's own time line, as a device stamps its buffers.
      const std::uint64_t played_ms = read_frames * 1000 / reader.rate();
      if (!fast) std::this_thread::sleep_until(started_at + std::chrono::milliseconds(played_ms));
      const std::uint64_t stamp_ms = fast ? sent_samples / 16 : played_ms;
      auto mono = resampler.process(block);
      sent_samples += mono.size();
      if (!mono.empty()) sender.send(mc::AudioChunk{std::move(mono), stamp_ms, channel});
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
    auto reader = WavReader::open(path);
    if (!reader) return std::unexpected(mc::CaptureError::audio_device("cannot play WAV file " + reader.error()));
    if (reader->missing_bytes() > 0)
      std::fprintf(stderr, "[wav] %s: the data ends %llu bytes before the size its header declares\n",
                   path.c_str(), static_cast<unsigned long long>(reader->missing_bytes()));
    return std::make_unique<FileSource>(std::move(*reader), std::move(sender), started_at, channel, params_.fast);
  }

  FileSourceParams params_;
};

}  // namespace

std::shared_ptr<mc::SourceFactory> file_sources(FileSourceParams params) {
  return std::make_shared<FileSources>(std::move(params));
}

}  // namespace capture_tool
