// The engine's interface for turning one segment's audio into text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "meeting_capture/types.h"

namespace meeting_capture {

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  // Mono 16 kHz samples in; the trimmed text (possibly empty) out. `language` absent lets the
  // model detect it.
  virtual Result<std::string> transcribe(std::span<const float> samples,
                                         std::optional<std::string_view> language) = 0;
};

}  // namespace meeting_capture
