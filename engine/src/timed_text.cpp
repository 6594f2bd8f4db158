/*
 * Joins transcript pieces into one trimmed text and converts centiseconds to capped milliseconds.
 */
#include "meeting_capture/provider.h"

#include <algorithm>

#include "unicode_text.h"

namespace meeting_capture {

std::string joined_text(std::span<const TimedText> pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece.text;
  // Decoding only after joining keeps a character whole when its bytes are split across two
  // pieces.
  return detail::to_utf8(detail::trim_code_points(detail::decode_utf8_lenient(all), detail::is_white_space));
}

std::uint64_t centiseconds_to_ms(std::int64_t centiseconds, std::uint64_t limit_ms) {
  // Negative input becomes 0 before the unsigned cast; 150 gives 1500 unless limit_ms is lower.
  return std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(centiseconds, 0)) * 10, limit_ms);
}

}  // namespace meeting_capture
