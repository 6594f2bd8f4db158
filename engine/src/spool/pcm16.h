// The one quantisation of a capture's audio: what the segmenter hears live and what the spool
// gives back later are the same 16-bit samples, so a segment's transcript does not depend on
// which of the two its window came from.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "meeting_capture/audio/mic.h"

namespace meeting_capture::detail {

// The inverse of convert_i16, the devices' own reading of 16-bit samples.
inline std::int16_t to_pcm16(float sample) {
  return static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

inline std::vector<std::int16_t> quantise(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), to_pcm16);
  return out;
}

inline std::vector<float> to_float(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  std::transform(samples.begin(), samples.end(), out.begin(), convert_i16);
  return out;
}

}  // namespace meeting_capture::detail
