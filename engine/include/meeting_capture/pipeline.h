// The capture pipeline and the helpers its threads use.
#pragma once

#include <string_view>

namespace meeting_capture {

// Whether a transcribed text goes to the application. Holds back texts that are empty after
// trimming and texts that are nothing but a stock phrase Whisper hallucinates on silence
// (thanks, sign-offs, subtitle credits). Invalid UTF-8 bytes count as U+FFFD.
bool should_emit_transcript(std::string_view text);

}  // namespace meeting_capture
