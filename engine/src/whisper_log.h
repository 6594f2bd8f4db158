// Process-wide filter for whisper.cpp's and ggml's log output.
#pragma once

namespace meeting_capture::detail {

// Installs, once per process, a log callback that drops whisper.cpp's informational lines
// written on every VAD call and passes every other line to standard error unchanged.
void install_whisper_log_filter();

}  // namespace meeting_capture::detail
