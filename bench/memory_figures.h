// Resident memory of the whole process, from /proc.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// A field of /proc/self/status in MB ("VmRSS", "VmHWM" for the peak).
inline double proc_status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0.0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace bench
