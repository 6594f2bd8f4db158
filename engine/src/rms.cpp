/*
 * Computes the root mean square level of a block, giving 0 for no samples and at most 1.
 */
#include <algorithm>
#include <cmath>

#include "meeting_capture/pipeline.h"

namespace meeting_capture {

float rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::min(std::sqrt(sum / static_cast<float>(samples.size())), 1.0f);
}

}  // namespace meeting_capture
