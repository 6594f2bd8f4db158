// The audio a channel's transcriber has still to do, and how much of it waits in memory. While
// less than the memory share waits there, a window travels with its audio; beyond it, a window
// whose audio is already in the spool travels as its place in it and is read back when its turn
// comes. Memory stays flat however far the transcriber falls behind, nothing is given up, and
// every window's audio is the same either way.
#pragma once

#include <atomic>
#include <cstdint>

namespace meeting_capture::detail {

class TranscriptionBacklog {
 public:
  explicit TranscriptionBacklog(std::uint64_t memory_share_ms) : memory_share_ms_(memory_share_ms) {}

  // The segmenting side: whether the next window's audio should rather wait in the spool.
  bool memory_full() const { return in_memory_ms_.load() >= memory_share_ms_; }
  // The segmenting side: a window of `audio_ms` is sent, with its audio or as its place.
  void sent(std::uint64_t audio_ms, bool in_memory) {
    waiting_ms_ += audio_ms;
    if (in_memory) in_memory_ms_ += audio_ms;
  }
  // The transcribing side: the window is done with.
  void done(std::uint64_t audio_ms, bool in_memory) {
    waiting_ms_ -= audio_ms;
    if (in_memory) in_memory_ms_ -= audio_ms;
  }
  std::uint64_t waiting_ms() const { return waiting_ms_.load(); }

 private:
  const std::uint64_t memory_share_ms_;
  std::atomic<std::uint64_t> waiting_ms_ = 0;
  std::atomic<std::uint64_t> in_memory_ms_ = 0;
};

}  // namespace meeting_capture::detail
