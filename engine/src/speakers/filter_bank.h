// The speaker network's input: Kaldi-compatible log mel filter banks, as WeSpeaker computes them
// (80 bins, 25 ms Hamming frames every 10 ms, no dither, pre-emphasis 0.97, DC removed, frames
// that fit whole, 20 Hz to Nyquist, power spectrum, log floored at float epsilon), then the
// segment's mean over time taken from every frame.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace meeting_capture::detail {

inline constexpr std::size_t kMelBins = 80;
inline constexpr std::size_t kFrameSamples = 400;  // 25 ms at 16 kHz
inline constexpr std::size_t kFrameShift = 160;    // 10 ms

// Whole frames in `samples` (none shorter than one frame).
std::size_t filter_bank_frames(std::size_t samples);

// Frame after frame, kMelBins values each. Samples are read on the 16-bit scale (× 32768).
std::vector<float> filter_banks(std::span<const float> samples);

}  // namespace meeting_capture::detail
