#include "meeting_capture/provider.h"

#include "unicode_text.h"

namespace meeting_capture {

std::string joined_text(std::span<const TimedText> pieces) {
  std::string all;
  for (const auto& piece : pieces) all += piece.text;
  return detail::to_utf8(detail::trim_code_points(detail::decode_utf8_lenient(all), detail::is_white_space));
}

}  // namespace meeting_capture
