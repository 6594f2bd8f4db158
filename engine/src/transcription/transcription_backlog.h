// The audio a channel's transcriber has still to do: the windows sent to it, each taken off once
// it is transcribed. Past a ceiling the transcriber cannot keep up, and the windows the segmenter
// cuts are given up until the backlog has room again: memory and the lag stay bounded. A
// transcriber that keeps up never comes near it, so its transcript is the same whatever the load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "context_windows.h"
#include "meeting_capture/types.h"

namespace meeting_capture::detail {

class TranscriptionBacklog {
 public:
  TranscriptionBacklog(Channel channel, std::uint64_t ceiling_ms) : channel_(channel), ceiling_ms_(ceiling_ms) {}

  // The segmenting side: whether the window may wait for the transcriber. The first refusal is
  // said in the log.
  bool admit(const WindowedSegment& window);
  // The segmenting side, at the channel's end: what was given up, if anything, in one log line.
  void report_given_up() const;
  // The transcribing side: the window is done with.
  void done(const WindowedSegment& window);

 private:
  static std::uint64_t audio_ms(const WindowedSegment& window) { return window.audio.size() / 16; }

  const Channel channel_;
  const std::uint64_t ceiling_ms_;
  std::atomic<std::uint64_t> waiting_ms_ = 0;
  std::size_t given_up_ = 0;  // segmenting side only
  std::uint64_t given_up_ms_ = 0;
};

}  // namespace meeting_capture::detail
