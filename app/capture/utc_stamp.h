// An instant as UTC text to the millisecond: strftime's `format` for the seconds, then ".123Z".
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace app {

inline std::string utc_stamp(std::chrono::system_clock::time_point when, const char* format) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const auto length = std::strftime(text, sizeof text, format, &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace app
