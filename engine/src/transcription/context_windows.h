// A segment is transcribed inside a window of its channel's audio: the same utterance's audio
// before it and the audio that follows a cut made while speech went on, so that a word under a
// cut is heard whole and every word has its context. The window depends on the audio alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "meeting_capture/types.h"
#include "meeting_capture/vad.h"

namespace meeting_capture::detail {

// A segment as the transcriber gets it.
struct WindowedSegment {
  std::uint64_t start_ms = 0;  // the segment's own bounds, as its event carries them
  std::uint64_t end_ms = 0;
  std::vector<float> audio;  // the window: context before, the segment, context after
  std::uint64_t audio_start_ms = 0;
  // The words whose midpoint lies in [own_start_ms, own_end_ms) are this segment's. Consecutive
  // segments' own stretches meet in the middle of their overlap; the last segment of an
  // utterance owns its window to the end.
  std::uint64_t own_start_ms = 0;
  std::uint64_t own_end_ms = UINT64_MAX;
  // The channel's time line: a new one begins after every break in its audio.
  std::uint32_t line = 0;
  // Not 0: the window's audio waits in the channel's spool, this many samples from
  // audio_start_ms, and `audio` is empty until it is read back.
  std::size_t spooled_samples = 0;
};

// A segment cut at the limit waits at least this long for the audio after it, and until the
// segmenter has decided whether its speech goes on (about 1 s after the cut, as the segmenter keeps
// at most about 1 s of audio without speech).
inline constexpr std::uint32_t kMinAfterMs = 1000;

// The pieces the segmenter hears a time line in: 10 ms, the blocks its rules were made on.
inline constexpr std::size_t kPieceSamples = 160;

struct ContextParams {
  std::uint32_t before_ms = 0;  // at most this much of the utterance ahead of a segment
  // At most this much audio after a segment cut at the length limit; at least kMinAfterMs.
  std::uint32_t after_ms = 1000;
};

// One channel's segmenter with its windows. Used by one thread only.
class WindowedSegmenter {
 public:
  WindowedSegmenter(std::unique_ptr<VoiceDetector> detector, ContextParams params);

  // One chunk of the channel; returns the segments whose windows are complete, in order. A
  // `resumed` chunk ends the time line: what was collected is handed on with the audio there is.
  // The segmenter hears the line in pieces of kPieceSamples counted from its first sample,
  // whatever the chunks: so its cuts depend on the audio and the line alone, not on how a device,
  // the spool or a test happened to split it.
  std::vector<WindowedSegment> push(std::uint64_t timestamp_ms, std::span<const float> samples, bool resumed);

  // The channel's end: the rest, with the audio there is.
  std::vector<WindowedSegment> flush();

  // The audio kept for windows still to come, in samples.
  std::size_t kept_samples() const { return tape_.size(); }

 private:
  // A segment cut at the limit, waiting for the audio after it.
  struct Waiting {
    std::uint64_t start_ms, end_ms;
    std::size_t end_sample;  // on the line
    std::uint64_t window_start_ms, own_start_ms;
  };

  void hear(std::span<const float> piece, std::vector<WindowedSegment>& out);
  // The line's last piece, however short: its audio ends here.
  void hear_rest(std::vector<WindowedSegment>& out);
  void take(const Segment& segment, std::vector<WindowedSegment>& out);
  // Hands the waiting segment on with the line's audio up to `context_end`; `successor_start_ms`
  // is where the next segment of its utterance starts, if one will.
  void hand_on_waiting(std::optional<std::uint64_t> successor_start_ms, std::size_t context_end,
                       std::vector<WindowedSegment>& out);
  void end_line(std::vector<WindowedSegment>& out);
  WindowedSegment window(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t from_ms, std::size_t to_sample,
                         std::uint64_t own_start_ms, std::uint64_t own_end_ms);
  std::size_t sample_at(std::uint64_t ms) const { return static_cast<std::size_t>(ms - line_start_ms_) * 16; }
  void trim();

  SegmentAccumulator accumulator_;
  ContextParams params_;
  std::size_t after_samples_;
  // The line's audio from the first sample a window may still need.
  std::vector<float> tape_;
  std::vector<float> piece_;  // the start of the next piece, shorter than one
  std::size_t tape_first_ = 0;  // line sample of tape_[0]
  std::size_t line_samples_ = 0;
  std::uint64_t line_start_ms_ = 0;
  bool line_open_ = false;
  std::uint32_t line_ = 0;
  // The utterance under way: its segments so far were all cut at the limit.
  struct Utterance {
    std::uint64_t start_ms, end_ms;
  };
  std::optional<Utterance> utterance_;
  std::optional<Waiting> waiting_;
  std::uint64_t owned_until_ms_ = 0;  // the line's audio before this has its segment
};

}  // namespace meeting_capture::detail
