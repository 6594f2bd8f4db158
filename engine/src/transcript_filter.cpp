#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include "meeting_capture/pipeline.h"
#include "transcript_filter.h"
#include "unicode_text.h"

namespace meeting_capture {
namespace {

// Stock phrases, lower case, compared against the whole normalised text.
constexpr std::array<std::string_view, 17> kStockPhrases = {
    "amen",
    "danke",
    "musik",
    "thanks",
    "thank you",
    "untertitel",
    "vielen dank",
    "dankeschön",
    "danke schön",
    "untertitelung",
    "copyright wdr",
    "danke fürs zuschauen",
    "danke für's zuschauen",
    "vielen dank fürs zuschauen",
    "untertitel im auftrag des zdf",
    "untertitel der amara.org-community",
    "vielen dank für ihre aufmerksamkeit",
};

// Byte lengths of the shortest and longest stock phrase ("amen" is 4; ü counts as two); a phrase
// outside them would never be matched, so widen them with the list.
constexpr std::size_t kMinPhraseBytes = 4;
constexpr std::size_t kMaxPhraseBytes = 36;

bool is_ascii_punctuation(UChar32 c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Whisper's notes of what it heard besides speech, and nothing else: "[BLANK_AUDIO]",
// "(audience laughs)", "♪". It writes them over silence and noise.
bool is_only_sound_notes(const icu::UnicodeString& text) {
  bool any = false;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (detail::is_white_space(c) || c == U'\u266a' || c == U'\u266b') {
      any = any || !detail::is_white_space(c);
      i = text.moveIndex32(i, 1);
      continue;
    }
    const char16_t close = c == U'[' ? u']' : c == U'(' ? u')' : 0;
    const int32_t end = close ? text.indexOf(close, i + 1) : -1;
    if (end < 0) return false;
    // A note names a sound in words: letters, spaces, "_", "'" and "-", at least one letter.
    bool letters = false;
    for (int32_t k = text.moveIndex32(i, 1); k < end; k = text.moveIndex32(k, 1)) {
      const UChar32 n = text.char32At(k);
      if (u_isalpha(n)) letters = true;
      else if (!detail::is_white_space(n) && n != U'_' && n != U'\'' && n != U'-') return false;
    }
    if (!letters) return false;
    any = true;
    i = end + 1;
  }
  return any;
}

icu::UnicodeString trim_spaces_and_punctuation(const icu::UnicodeString& text) {
  return detail::trim_code_points(text, [](UChar32 c) { return detail::is_white_space(c) || is_ascii_punctuation(c); });
}

}  // namespace

bool detail::has_words(std::string_view text) {
  // Invalid sequences become U+FFFD, which is never trimmed.
  return !trim_spaces_and_punctuation(detail::decode_utf8_lenient(text)).isEmpty();
}

bool should_emit_transcript(std::string_view text) {
  // Invalid sequences become U+FFFD, which is never trimmed.
  const icu::UnicodeString decoded = detail::decode_utf8_lenient(text);
  if (is_only_sound_notes(decoded)) return false;
  icu::UnicodeString trimmed = trim_spaces_and_punctuation(decoded);
  trimmed.toLower(icu::Locale::getRoot());
  const std::string normalised = detail::to_utf8(trimmed);

  if (normalised.empty()) return false;
  if (normalised.size() < kMinPhraseBytes || normalised.size() > kMaxPhraseBytes) return true;
  return std::find(kStockPhrases.begin(), kStockPhrases.end(), normalised) == kStockPhrases.end();
}

}  // namespace meeting_capture
