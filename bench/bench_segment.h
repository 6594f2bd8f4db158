// The segment the Whisper benchmarks transcribe: one German sentence, padded to the segmenter's
// longest cut of 3.5 s.
#pragma once

#include <chrono>
#include <vector>

#include "support/audio_fixtures.h"

namespace bench {

inline constexpr double kSegmentSeconds = 3.5;

inline const std::vector<float>& speech_segment() {
  static const std::vector<float> samples = [] {
    auto s = fixtures::german_speech("Wir sehen uns morgen früh um neun Uhr im Besprechungsraum.");
    s.resize(static_cast<std::size_t>(kSegmentSeconds * 16000), 0.0f);
    return s;
  }();
  return samples;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
