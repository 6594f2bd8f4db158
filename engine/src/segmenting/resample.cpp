/*
 * Mixes interleaved frames down to mono and reads them at kTargetRate by linear interpolation.
 * position_ carries the fractional read position over to the next process() call, so one stream's
 * blocks must go through the same object in order.
 */
#include "meeting_capture/resample.h"

#include <cmath>
#include <limits>

namespace meeting_capture {

Resampler::Resampler(std::uint32_t source_rate, std::uint16_t channels)
    : source_rate_(source_rate), channels_(channels) {}

std::vector<float> Resampler::process(std::span<const float> interleaved) {
  const std::size_t c = channels_ == 0 ? 1 : channels_;
  const std::size_t len = interleaved.size();
  if (len == 0 || len < c || source_rate_ == 0) return {};

  const std::size_t n = len / c;  // a trailing partial frame is dropped
  std::vector<float> mono(n);
  for (std::size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += interleaved[i * c + ch];
    mono[i] = sum / static_cast<float>(c);
  }

  const double step = static_cast<double>(source_rate_) / static_cast<double>(kTargetRate);
  const double frames = static_cast<double>(n);
  double pos = position_;
  std::vector<float> out;
  if (pos < frames) out.reserve(static_cast<std::size_t>((frames - pos) / step) + 1);
  while (pos < frames) {
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const float a = mono[k];
    const float b = k + 1 < n ? mono[k + 1] : mono[n - 1];  // hold the block's last frame
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    out.push_back((b - a) * frac + a);
    pos += step;
  }
  // The rest is where reading starts in the next block: with step 3 and 10 frames, positions 0, 3,
  // 6 and 9 are read and 12 - 10 = 2 remains.
  position_ = pos - frames;
  return out;
}

std::uint32_t saturate_rate(double rate) {
  if (!(rate > 0.0)) return 0;  // negative and NaN
  // Converting a double beyond the integer's range is undefined behaviour, so large values and
  // infinity are caught first.
  if (rate >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rate);
}

}  // namespace meeting_capture
