// Process-wide filter for whisper.cpp's and ggml's log output.
#pragma once

namespace meeting_capture::detail {

// Installs, once per process, a log callback for whisper.cpp, its parakeet API and ggml that
// drops the informational lines written on every VAD call and ggml's note that it found no GPU,
// and passes every other line to standard error unchanged.
void install_whisper_log_filter();

}  // namespace meeting_capture::detail
