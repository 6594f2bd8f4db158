// When the transcriber is slower than speech, a channel's segments wait for it. Whisper encodes a
// 30 s window whatever the length of the audio, so the waiting segments are transcribed together,
// as one stretch of audio, and the text is handed back to the segments it was spoken in.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "meeting_capture/provider.h"
#include "meeting_capture/types.h"

namespace meeting_capture::detail {

// At most this much silence stands for the time between two joined segments.
inline constexpr std::size_t kJoinedGapSamples = 4800;  // 0.3 s

// Segments of one channel, in order, and the audio that holds them one after the other.
class SegmentBatch {
 public:
  explicit SegmentBatch(Segment first);

  // Appends `next` (a later segment of the same channel): audio the batch already holds (the
  // segmenter's overlap) is not repeated, and a gap becomes silence of its length, at most
  // kJoinedGapSamples. Returns false and leaves both as they were when the audio would hold more
  // than `max_samples`.
  bool add(Segment& next, std::size_t max_samples);

  std::span<const float> audio() const;
  const std::vector<Segment>& segments() const { return segments_; }

  // Each segment's text from a transcription of audio(): a piece belongs to the segment whose
  // audio holds its midpoint; a midpoint in the silence between two segments goes to the nearer
  // one. Segments without a piece get empty text.
  std::vector<std::string> split(std::span<const TimedText> pieces) const;

 private:
  struct Placement {
    std::size_t first_sample;  // where the segment's own audio starts in audio()
    std::size_t end_sample;
  };
  std::vector<Segment> segments_;
  std::vector<Placement> placements_;
  std::vector<float> joined_;  // empty while the batch holds one segment
};

}  // namespace meeting_capture::detail
