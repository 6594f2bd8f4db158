// How much of a spool file is on the disk: its writer says so frame by frame, and a reader of the
// growing file never reads past it, so it never sees a frame half written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace meeting_capture::detail {

class SpoolProgress {
 public:
  // A whole frame is on the disk: the file's bytes now end at `bytes`, holding `samples` samples.
  void wrote(std::uint64_t bytes, std::uint64_t samples) {
    {
      std::lock_guard lock(mutex_);
      bytes_ = bytes;
      samples_ = samples;
    }
    changed_.notify_all();
  }
  // The file grows no more (finished, or its writing failed).
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  std::uint64_t bytes_on_disk() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::uint64_t samples_on_disk() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  // The bytes on the disk once there are more than `offset`, or the file has ended.
  std::uint64_t wait_beyond(std::uint64_t offset) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || bytes_ > offset; });
    return bytes_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t bytes_ = 0;
  std::uint64_t samples_ = 0;
  bool ended_ = false;
};

}  // namespace meeting_capture::detail
