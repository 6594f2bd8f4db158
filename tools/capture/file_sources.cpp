#include "file_sources.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "meeting_capture/resample.h"
#include "wav.h"

namespace capture_tool {
namespace mc = meeting_capture;
namespace {

// As fast as possible, the two files still keep together, as two devices deliver side by side:
// neither runs more than kSlackMs of audio ahead of the other while the other still plays, nor
// ahead of one that has not started yet (the sources start one after the other).
class Lockstep {
 public:
  static constexpr std::uint64_t kSlackMs = 100;

  // Waits until the other file has reached `ms` minus the slack, or has ended, or this one stops.
  void wait_for_other(int self, std::uint64_t ms, const std::atomic<bool>& stopping) {
    const int other = 1 - self;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping || ended_[other] || played_ms_[other] + kSlackMs >= ms; });
  }
  void played(int self, std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    played_ms_[self] = ms;
    changed_.notify_all();
  }
  void ended(int self) {
    std::lock_guard lock(mutex_);
    ended_[self] = true;
    changed_.notify_all();
  }
  bool both_ended() {
    std::lock_guard lock(mutex_);
    return ended_[0] && ended_[1];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t played_ms_[2] = {0, 0};
  bool ended_[2] = {false, false};
};

// Reads the file 10 ms at a time while it plays: only a block is held, whatever the file's length.
class FileSource final : public mc::SourceHandle {
 public:
  // Without a lockstep the file plays in real time.
  FileSource(WavReader reader, mc::AudioSender sender, mc::CaptureClock::time_point started_at, mc::Channel channel,
             std::shared_ptr<Lockstep> lockstep)
      : lockstep_(std::move(lockstep)),
        index_(channel == mc::Channel::Me ? 0 : 1),
        thread_([this, reader = std::move(reader), sender = std::move(sender), started_at, channel]() mutable {
          play(reader, sender, started_at, channel);
          if (lockstep_) lockstep_->ended(index_);
        }) {}
  ~FileSource() override {
    stopping_ = true;
    if (lockstep_) lockstep_->ended(index_);  // frees the other file, and wakes this one if it waits
    thread_.join();
  }

 private:
  void play(WavReader& reader, mc::AudioSender& sender, mc::CaptureClock::time_point started_at, mc::Channel channel) {
    const bool fast = lockstep_ != nullptr;
    mc::Resampler resampler(reader.rate(), reader.channels());
    const std::size_t block_frames = std::max<std::size_t>(1, reader.rate() / 100);
    std::uint64_t read_frames = 0;
    std::uint64_t sent_samples = 0;
    while (!stopping_) {
      auto block = reader.read(block_frames);
      if (block.empty()) break;
      const std::uint64_t first_frame = read_frames;
      read_frames += block.size() / reader.channels();
      // Real time: the block arrives when the file has played up to its end, and is stamped
      // with the instant of its first sample on the file's own time line.
      if (!fast) std::this_thread::sleep_until(started_at + std::chrono::milliseconds(read_frames * 1000 / reader.rate()));
      const std::uint64_t stamp_ms = fast ? sent_samples / 16 : first_frame * 1000 / reader.rate();
      if (fast) lockstep_->wait_for_other(index_, stamp_ms, stopping_);
      auto mono = resampler.process(block);
      sent_samples += mono.size();
      if (!mono.empty()) sender.send(mc::AudioChunk{std::move(mono), stamp_ms, channel});
      if (fast) lockstep_->played(index_, sent_samples / 16);
    }
    sender.reset();  // end of file: this channel's input is over
  }

  std::atomic<bool> stopping_ = false;
  const std::shared_ptr<Lockstep> lockstep_;
  const int index_;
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
  bool live() const override { return false; }

 private:
  mc::Result<std::unique_ptr<mc::SourceHandle>> start(const std::filesystem::path& path, mc::AudioSender sender,
                                                      mc::CaptureClock::time_point started_at, mc::Channel channel) {
    auto reader = WavReader::open(path);
    if (!reader) return std::unexpected(mc::CaptureError::audio_device("cannot play WAV file " + reader.error()));
    if (reader->missing_bytes() > 0)
      std::fprintf(stderr, "[wav] %s: the data ends %llu bytes before the size its header declares\n",
                   path.c_str(), static_cast<unsigned long long>(reader->missing_bytes()));
    if (params_.fast && (!lockstep_ || lockstep_->both_ended())) lockstep_ = std::make_shared<Lockstep>();
    return std::make_unique<FileSource>(std::move(*reader), std::move(sender), started_at, channel,
                                        params_.fast ? lockstep_ : nullptr);
  }

  FileSourceParams params_;
  std::shared_ptr<Lockstep> lockstep_;  // shared by the two files of one capture
};

}  // namespace

std::shared_ptr<mc::SourceFactory> file_sources(FileSourceParams params) {
  return std::make_shared<FileSources>(std::move(params));
}

}  // namespace capture_tool
