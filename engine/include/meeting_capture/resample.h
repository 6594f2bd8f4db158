// Per-source conversion of interleaved float blocks to 16 kHz mono.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace meeting_capture {

inline constexpr std::uint32_t kTargetRate = 16000;

// The rates audio hardware delivers. Sources refuse others when they open: at 1 Hz every input
// frame would become 16,000 samples.
inline constexpr std::uint32_t kMinSourceRate = 1000;
inline constexpr std::uint32_t kMaxSourceRate = 768000;
constexpr bool is_supported_source_rate(std::uint32_t rate) { return rate >= kMinSourceRate && rate <= kMaxSourceRate; }

// Linear interpolation on the downmixed signal, no anti-aliasing filter. The fractional read
// position carries across blocks so a continuous stream stays continuous in time.
// A source rate of 0 has no meaningful step: sources refuse it (and every rate outside the
// supported range) when they open, and `process` yields nothing for it (the position stays put).
class Resampler {
 public:
  Resampler(std::uint32_t source_rate, std::uint16_t channels);

  // Interleaved block in, mono 16 kHz out (possibly empty). Real-time safe apart from allocation.
  std::vector<float> process(std::span<const float> interleaved);

  double position() const { return position_; }
  std::uint32_t source_rate() const { return source_rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  double position_ = 0.0;
  std::uint32_t source_rate_;
  std::uint16_t channels_;
};

// Tap formats report their rate as a float; saturate it into the resampler's range.
std::uint32_t saturate_rate(double rate);

}  // namespace meeting_capture
