// When Whisper is slower than speech, a channel's segments wait for its transcriber. Whisper
// encodes a 30 s window whatever the length of the audio, so the waiting segments are
// transcribed together, as one stretch of audio on the channel's time line.
#pragma once

#include <cstddef>

#include "meeting_capture/types.h"

namespace meeting_capture::detail {

// At most this much silence stands for the time between two joined segments.
inline constexpr std::size_t kJoinedGapSamples = 4800;  // 0.3 s

// Appends `next` (a later segment of the same channel) to `joined`: audio that `joined` already
// holds (the segmenter's overlap) is not repeated, and a gap becomes silence of its length, at
// most kJoinedGapSamples. The joined segment ends where `next` ends. Returns false and leaves
// `joined` as it was when the result would hold more than `max_samples`.
bool join_segment(Segment& joined, const Segment& next, std::size_t max_samples);

}  // namespace meeting_capture::detail
