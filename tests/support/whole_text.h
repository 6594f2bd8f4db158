// A transcription that gives all of the audio one text, for scripted providers. Its one piece
// spans the whole call, so captures that use it transcribe each segment in a call of its own,
// without context before it (`whole_text_calls`): the piece's midpoint then lies in the
// segment's own audio.
#pragma once

#include <span>
#include <string>

#include "meeting_capture/pipeline.h"
#include "meeting_capture/provider.h"

namespace fixtures {

inline void whole_text_calls(meeting_capture::CaptureParams& params) {
  params.context_before_ms = 0;
  params.max_joined_audio_ms = 0;
}

inline meeting_capture::Transcription whole_text(std::string text, std::span<const float> samples) {
  return {{std::move(text), 0, samples.size() / 16}};
}

}  // namespace fixtures
