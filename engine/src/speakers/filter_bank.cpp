/*
 * Turns samples into log mel features in two passes. filter_banks() first takes each frame through
 * mean removal, pre-emphasis, window, FFT and mel weights, then subtracts each bin's mean over all
 * frames. The weights and the window are built on the first call and only read afterwards.
 */
#include "speakers/filter_bank.h"

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace meeting_capture::detail {
namespace {

constexpr std::size_t kFftSize = 512;  // the frame, padded to a power of two
constexpr std::size_t kSpectrumBins = kFftSize / 2;  // Kaldi leaves the Nyquist bin out of the bank
constexpr double kPreEmphasis = 0.97;
constexpr double kSampleRate = 16000.0;
constexpr double kLowHz = 20.0;

double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Triangles evenly spaced on the mel scale, weights per spectrum bin.
struct MelBank {
  std::array<std::array<double, kSpectrumBins>, kMelBins> weights{};

  MelBank() {
    const double low = mel(kLowHz), high = mel(kSampleRate / 2);
    // 80 triangles need 82 edge points, hence 81 steps; each triangle starts at the centre of the
    // one before it.
    const double step = (high - low) / (kMelBins + 1);
    for (std::size_t b = 0; b < kMelBins; ++b) {
      const double left = low + b * step, center = left + step, right = center + step;
      for (std::size_t i = 0; i < kSpectrumBins; ++i) {
        // Bins lie 16000 / 512 = 31.25 Hz apart, so the last one, 255, is at 7968.75 Hz.
        const double m = mel(kSampleRate / kFftSize * i);
        const double up = (m - left) / (center - left), down = (right - m) / (right - center);
        // The lower of the two slopes forms the triangle: 1 at the centre, negative outside the
        // edges and so clamped to 0.
        weights[b][i] = std::max(0.0, std::min(up, down));
      }
    }
  }
};

struct Window {
  std::array<double, kFrameSamples> hamming{};
  Window() {
    for (std::size_t i = 0; i < kFrameSamples; ++i)
      hamming[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (kFrameSamples - 1));
  }
};

// In-place radix-2 FFT of kFftSize points.
void fft(std::array<std::complex<double>, kFftSize>& x) {
  // Puts the points in bit-reversed order. j counts with its bits mirrored: i = 1, 2, 3 gives j =
  // 256, 128, 384. The test i < j swaps each pair once; a second swap would undo it.
  for (std::size_t i = 1, j = 0; i < kFftSize; ++i) {
    std::size_t bit = kFftSize >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Merges transforms of half the length into ones of len points, from pairs up to the full size.
  for (std::size_t len = 2; len <= kFftSize; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / len;
    const std::complex<double> unit(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < kFftSize; i += len) {
      std::complex<double> w(1.0);
      for (std::size_t k = 0; k < len / 2; ++k, w *= unit) {
        const auto even = x[i + k], odd = x[i + k + len / 2] * w;
        x[i + k] = even + odd;
        x[i + k + len / 2] = even - odd;
      }
    }
  }
}

}  // namespace

std::size_t filter_bank_frames(std::size_t samples) {
  // 720 samples give 1 + 320 / 160 = 3 frames, 719 give 2. The first test keeps the unsigned
  // subtraction from wrapping.
  return samples < kFrameSamples ? 0 : 1 + (samples - kFrameSamples) / kFrameShift;
}

std::vector<float> filter_banks(std::span<const float> samples) {
  static const MelBank bank;
  static const Window window;
  const double floor = std::numeric_limits<float>::epsilon();
  const std::size_t frames = filter_bank_frames(samples.size());
  std::vector<double> features(frames * kMelBins);
  std::array<double, kFrameSamples> frame{};
  std::array<std::complex<double>, kFftSize> spectrum{};
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = samples.data() + f * kFrameShift;
    double mean = 0.0;
    for (std::size_t i = 0; i < kFrameSamples; ++i) mean += (frame[i] = in[i] * 32768.0);
    mean /= kFrameSamples;
    for (auto& v : frame) v -= mean;
    // The first sample is emphasised against itself, as Kaldi does.
    for (std::size_t i = kFrameSamples - 1; i > 0; --i) frame[i] -= kPreEmphasis * frame[i - 1];
    // Comes after the loop, which runs backwards so that each sample is reduced by its neighbour's
    // unchanged value.
    frame[0] -= kPreEmphasis * frame[0];
    // The FFT left the previous frame's result here, and points 400 to 511 must be zero as
    // padding.
    spectrum.fill({});
    for (std::size_t i = 0; i < kFrameSamples; ++i) spectrum[i] = frame[i] * window.hamming[i];
    fft(spectrum);
    std::array<double, kSpectrumBins> power;
    for (std::size_t i = 0; i < kSpectrumBins; ++i) power[i] = std::norm(spectrum[i]);
    for (std::size_t b = 0; b < kMelBins; ++b) {
      double energy = 0.0;
      for (std::size_t i = 0; i < kSpectrumBins; ++i) energy += bank.weights[b][i] * power[i];
      // A silent frame has zero energy; the floor makes its log about -15.9 instead of minus
      // infinity.
      features[f * kMelBins + b] = std::log(std::max(energy, floor));
    }
  }
  std::vector<float> normalised(features.size());
  for (std::size_t b = 0; b < kMelBins; ++b) {
    double mean = 0.0;
    for (std::size_t f = 0; f < frames; ++f) mean += features[f * kMelBins + b];
    // Without frames this avoids 0 / 0, and the result is empty. With a single frame every value
    // becomes 0.
    mean /= std::max<std::size_t>(frames, 1);
    for (std::size_t f = 0; f < frames; ++f)
      normalised[f * kMelBins + b] = static_cast<float>(features[f * kMelBins + b] - mean);
  }
  return normalised;
}

}  // namespace meeting_capture::detail
