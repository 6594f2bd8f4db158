// Where a segment meets the one before it, both windows heard the audio of their overlap (and, cut
// in mid-speech, the context around the cut). A model whose word times are rough (Whisper's, by a
// few hundred milliseconds) may give a word there to both segments; the page would show it twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context_windows.h"

namespace meeting_capture::detail {

// Used by one channel's transcriber, on its segments in order.
class SeamStitch {
 public:
  // The segment's text without the words at its start that repeat the end of the segment before
  // it, where the two overlap (a word always stays); remembers this text's last words for the
  // segment after it.
  std::string stitch(const WindowedSegment& segment, std::string text);

  // At most this many words are taken for a repetition: a model doubles the word or two around
  // a cut, and a longer run is more likely said twice.
  static constexpr std::size_t kMaxRepeatedWords = 3;

 private:
  std::vector<std::string> last_words_;  // folded
  std::uint64_t last_end_ms_ = 0;
  std::uint32_t last_line_ = 0;
};

}  // namespace meeting_capture::detail
