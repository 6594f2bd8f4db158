// What one transcription call covers: one segment's window, or, where Whisper falls behind,
// the windows of several waiting segments of a channel joined into one stretch of audio (its 30 s
// window costs the same however little it holds). Each segment gets the words whose midpoint
// lies in its own stretch.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "context_windows.h"
#include "meeting_capture/provider.h"

namespace meeting_capture::detail {

// At most this much silence stands for the time between two joined windows.
inline constexpr std::size_t kJoinedGapSamples = 4800;  // 0.3 s

// Windows of one channel, in order, and the audio that holds them one after the other.
class SegmentBatch {
 public:
  explicit SegmentBatch(WindowedSegment first);

  // Appends `next` (a later segment of the same channel): audio of its line the batch already
  // holds is not repeated, and a gap becomes silence of its length, at most kJoinedGapSamples.
  // Returns false and leaves both as they were when the audio would hold more than
  // `max_samples`.
  bool add(WindowedSegment& next, std::size_t max_samples);

  std::span<const float> audio() const;
  const std::vector<WindowedSegment>& segments() const { return segments_; }

  // Each segment's text from the words of a transcription of audio(): a word belongs to the
  // segment whose own stretch holds its midpoint; one in the silence between two joined windows
  // goes to the nearer; one before the first segment's or after the last one's own stretch is
  // another segment's (the context) and is left out.
  std::vector<std::string> texts(std::span<const TimedText> words) const;

 private:
  struct Placement {
    std::size_t own_begin;  // the segment's own stretch in audio()
    std::size_t own_end;
    std::size_t line_end;  // the time (in line samples) and line of audio()'s end after it
    std::uint32_t line;
  };
  std::vector<WindowedSegment> segments_;
  std::vector<Placement> placements_;
  std::vector<float> joined_;  // empty while the batch holds one segment
};

}  // namespace meeting_capture::detail
