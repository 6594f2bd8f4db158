// The audio a channel's transcriber has still to do: the windows its segmenter has sent, each
// taken off once it is transcribed. Read by the transcriber to tell the page how far behind it is.
#pragma once

#include <atomic>
#include <cstdint>

namespace meeting_capture::detail {

class TranscriptionBacklog {
 public:
  // The segmenting side: a window of `audio_ms` is sent.
  void sent(std::uint64_t audio_ms) { waiting_ms_ += audio_ms; }
  // The transcribing side: the window is done with.
  void done(std::uint64_t audio_ms) { waiting_ms_ -= audio_ms; }
  std::uint64_t waiting_ms() const { return waiting_ms_.load(); }

 private:
  std::atomic<std::uint64_t> waiting_ms_ = 0;
};

}  // namespace meeting_capture::detail
