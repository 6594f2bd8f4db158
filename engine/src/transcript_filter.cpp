#include <algorithm>
#include <array>
#include <string>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "meeting_capture/pipeline.h"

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

constexpr std::size_t kMinPhraseBytes = 4;
constexpr std::size_t kMaxPhraseBytes = 36;

bool is_ascii_punctuation(UChar32 c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_trimmed(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || is_ascii_punctuation(c); }

}  // namespace

bool should_emit_transcript(std::string_view text) {
  // fromUTF8 maps every invalid sequence to U+FFFD, which is never trimmed.
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX))));

  int32_t begin = 0;
  int32_t end = source.length();
  while (begin < end && is_trimmed(source.char32At(begin))) begin = source.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t last = source.moveIndex32(end, -1);
    if (!is_trimmed(source.char32At(last))) break;
    end = last;
  }

  icu::UnicodeString trimmed(source, begin, end - begin);
  trimmed.toLower(icu::Locale::getRoot());
  std::string normalised;
  trimmed.toUTF8String(normalised);

  if (normalised.empty()) return false;
  if (normalised.size() < kMinPhraseBytes || normalised.size() > kMaxPhraseBytes) return true;
  return std::find(kStockPhrases.begin(), kStockPhrases.end(), normalised) == kStockPhrases.end();
}

}  // namespace meeting_capture
