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

// One piece of a transcription: a word, or a model's token, with where it lies in the audio.
struct TimedText {
  // As the model spells it, including the space that separates it from the piece before. A
  // token's bytes may end inside a character that the next token completes.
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

// Tokens grouped into words: a token that begins with white space begins a word, any other
// token continues the word before it. A word's times are those of its tokens that hold a letter
// or a digit, so punctuation, which a decoder may stamp anywhere near its word, never moves one.
Transcription words_of(std::span<const TimedText> tokens);

// whisper.cpp's times (10 ms units, as both its APIs give them) in milliseconds, at most `limit_ms`;
// a negative time is 0.
std::uint64_t centiseconds_to_ms(std::int64_t centiseconds, std::uint64_t limit_ms = UINT64_MAX);

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // Mono 16 kHz samples in; the words (possibly none) out, each timed from the first sample.
  // `language` absent lets the model detect it.
  virtual Result<Transcription> transcribe(std::span<const float> samples,
                                           std::optional<std::string_view> language) = 0;
};

}  // namespace meeting_capture
