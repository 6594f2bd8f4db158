#include "whisper_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <whisper.h>

namespace meeting_capture::detail {
namespace {

// Every informational line of the streaming VAD call starts with its function name.
constexpr const char kPerCallVadPrefix[] = "whisper_vad_detect_speech_no_reset: ";

void filtered_log(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  if (level == GGML_LOG_LEVEL_INFO && std::strncmp(text, kPerCallVadPrefix, sizeof kPerCallVadPrefix - 1) == 0)
    return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void install_whisper_log_filter() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(filtered_log, nullptr); });
}

}  // namespace meeting_capture::detail
