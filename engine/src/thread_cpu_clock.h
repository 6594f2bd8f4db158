// The CPU time of the calling thread alone: what one stage costs while others run beside it.
#pragma once

#include <time.h>

namespace meeting_capture::detail {

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace meeting_capture::detail
