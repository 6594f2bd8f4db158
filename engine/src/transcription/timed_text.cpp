#include "meeting_capture/provider.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "unicode_text.h"

namespace meeting_capture {
namespace {

struct TokenKind {
  bool opens_word;     // begins with white space
  bool holds_letters;  // a letter or a digit anywhere
};

TokenKind kind_of(std::string_view token) {
  // A token that ends inside a character decodes to U+FFFD there: neither space nor letter.
  const icu::UnicodeString text = detail::decode_utf8_lenient(token);
  TokenKind kind{text.length() > 0 && detail::is_white_space(text.char32At(0)), false};
  for (int32_t i = 0; i < text.length() && !kind.holds_letters; i = text.moveIndex32(i, 1))
    kind.holds_letters = u_isalnum(text.char32At(i));
  return kind;
}

}  // namespace

Transcription words_of(std::span<const TimedText> tokens) {
  Transcription words;
  bool timed = false;  // whether the last word has a token with letters yet
  for (const auto& token : tokens) {
    const TokenKind kind = kind_of(token.text);
    if (words.empty() || kind.opens_word) {
      words.push_back(token);
      timed = kind.holds_letters;
      continue;
    }
    auto& word = words.back();
    word.text += token.text;
    if (!kind.holds_letters) continue;
    if (!timed) word.start_ms = token.start_ms;  // an opening quote or dash took the time so far
    word.end_ms = timed ? std::max(word.end_ms, token.end_ms) : token.end_ms;
    timed = true;
  }
  return words;
}

std::string joined_text(std::span<const TimedText> pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece.text;
  return detail::to_utf8(detail::trim_code_points(detail::decode_utf8_lenient(all), detail::is_white_space));
}

std::uint64_t centiseconds_to_ms(std::int64_t centiseconds, std::uint64_t limit_ms) {
  return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(centiseconds, 0)) * 10, limit_ms);
}

}  // namespace meeting_capture
