/*
 * Converts between UTF-8 and ICU strings and tests code points for white space, leaving the
 * decoding rules and the property data to ICU.
 */
#include "unicode_text.h"

#include <unicode/uchar.h>

namespace meeting_capture::detail {

icu::UnicodeString decode_utf8_lenient(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace meeting_capture::detail
