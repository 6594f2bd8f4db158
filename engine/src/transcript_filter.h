// What of a transcriber's text is sent on; the whole rule for Whisper's texts is
// should_emit_transcript (meeting_capture/pipeline.h).
#pragma once

#include <string_view>

namespace meeting_capture::detail {

// Whether anything is left of the text once white space and punctuation are trimmed off.
bool has_words(std::string_view text);

}  // namespace meeting_capture::detail
