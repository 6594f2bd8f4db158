// The echo stage's time line: where the microphone's frames and the reference's samples lie, and
// how the canceller reads the reference for a frame.
//
// Units. Positions and lengths are counted in samples at 16 kHz (double where they fall between
// samples). A name ending in `_ms` is in milliseconds, one ending in `_frames` in 10 ms frames
// (the canceller's unit of work); nothing else carries another unit, and conversions go through
// the helpers below, never through a bare factor.
//
// Positions.
// - Capture time: samples since the capture's start instant. Both streams' chunk stamps are on it.
// - A stream's line: its samples in the order delivered, with the audio it lost (a gap its
//   delivery marked, see lost_audio_watch.h) counted in as silence. A `StreamClock` maps line positions to
//   capture time and back, one straight line per run (a run: from the stream's start, a new
//   device or a break, until the next).
// - `near_line`: the microphone line position of the frame being processed.
// - `reference_at`: the reference line position at that frame's capture time, as followed: it
//   moves on by the two devices' rate ratio per sample, and towards where the clocks place it by
//   at most kClockSlewSamplesPerFrame; further off than kClockJumpSamples (a break), it jumps.
// - `shift`: where the fed reference is read relative to `reference_at`, from the delay
//   estimate: kMarginSamples − (echo lag behind `reference_at`). It follows the estimate by at
//   most kDelaySlewSamplesPerFrame, and jumps when the estimate is further off than a jump.
//
// Invariant. The delay estimator compares each microphone frame with the reference read at
// `reference_at + kLookAheadSamples`, so its estimate d is the echo's lag behind that position,
// and the echo of the reference at `reference_at` reaches the microphone d − kLookAheadSamples
// later. The canceller is fed the reference at `reference_at + shift` with
// shift = kMarginSamples − (d − kLookAheadSamples) ≤ kLookAheadSamples, so the echo lies
// kMarginSamples into its filter. An error of the clock follower moves the echo on the reference
// as a changed path would: the estimate sees it and `shift` takes it up, so the sum of the two
// followers, the only position read, converges whatever the split between them. The reference
// for a frame has arrived once the reference line reaches `reference_at + kLookAheadSamples` plus
// the frame and the interpolation's reach.
#pragma once

#include <cstddef>
#include <cstdint>

namespace meeting_capture::detail {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kFrameSamples = 160;  // 10 ms

constexpr double samples_from_ms(double ms) { return ms * kSampleRate / 1000.0; }
constexpr double ms_from_samples(double samples) { return samples * 1000.0 / kSampleRate; }
constexpr double frames_from_ms(double ms) { return ms / 10.0; }
constexpr double ms_from_frames(double frames) { return frames * 10.0; }
constexpr std::size_t frames_in_ms(std::size_t ms) { return ms / 10; }

}  // namespace meeting_capture::detail
