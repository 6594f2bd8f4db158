// A transcription that gives all of the audio one text, for scripted providers.
#pragma once

#include <span>
#include <string>

#include "meeting_capture/provider.h"

namespace fixtures {

inline meeting_capture::Transcription whole_text(std::string text, std::span<const float> samples) {
  return {{std::move(text), 0, samples.size() / 16}};
}

}  // namespace fixtures
