// Unicode helpers shared by the transcript rules.
#pragma once

#include <string>
#include <string_view>

#include <unicode/unistr.h>

namespace meeting_capture::detail {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
icu::UnicodeString decode_utf8_lenient(std::string_view text);

// Removes code points matching `strip` from both ends.
template <typename Predicate>
icu::UnicodeString trim_code_points(const icu::UnicodeString& text, Predicate strip) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && strip(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t last = text.moveIndex32(end, -1);
    if (!strip(text.char32At(last))) break;
    end = last;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

// The Unicode White_Space property.
bool is_white_space(UChar32 c);

std::string to_utf8(const icu::UnicodeString& text);

}  // namespace meeting_capture::detail
