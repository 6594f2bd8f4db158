// The engine's interface for turning one stretch of a channel's audio into timed text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting_capture/types.h"

namespace meeting_capture {

// One piece of a transcription: a model's segment or token, with where it lies in the audio.
struct TimedText {
  // As the model spells it, including the space that separates it from the piece before.
  std::string text;
  std::uint64_t start_ms = 0;  // from the first sample given
  std::uint64_t end_ms = 0;

  bool operator==(const TimedText&) const = default;
};

// The pieces in the order of the audio.
using Transcription = std::vector<TimedText>;

// The pieces' texts one after the other, Unicode white space trimmed from both ends: the text of
// the whole transcription, or of the pieces that belong to one segment.
std::string joined_text(std::span<const TimedText> pieces);

// whisper.cpp's times (10 ms units, as both its APIs give them) in milliseconds, at most `limit_ms`;
// a negative time is 0.
std::uint64_t centiseconds_to_ms(std::int64_t centiseconds, std::uint64_t limit_ms = UINT64_MAX);

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // Mono 16 kHz samples in; the timed pieces (possibly none) out. `language` absent lets the
  // model detect it.
  virtual Result<Transcription> transcribe(std::span<const float> samples,
                                           std::optional<std::string_view> language) = 0;
};

}  // namespace meeting_capture
