#include "whisper_log.h"

#include <cstdio>
#include <algorithm>
#include <string_view>
#include <mutex>

#include <parakeet.h>
#include <whisper.h>

namespace meeting_capture::detail {
namespace {

// Informational lines that would come on every VAD call, and on every start of a machine
// without a GPU: nothing for the user to act on.
constexpr std::string_view kDroppedInfo[] = {"whisper_vad_detect_speech_no_reset: ", "ggml_vulkan: No devices found"};

void filtered_log(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  if (level == GGML_LOG_LEVEL_INFO &&
      std::ranges::any_of(kDroppedInfo, [&](std::string_view prefix) { return std::string_view(text).starts_with(prefix); }))
    return;
  std::fputs(text, stderr);
  std::fflush(stderr);
}

}  // namespace

void install_whisper_log_filter() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(filtered_log, nullptr);
    parakeet_log_set(filtered_log, nullptr);  // both set ggml's one log callback too
  });
}

}  // namespace meeting_capture::detail
