// Prints the bits of resampler and level results for a fixed input, one per line. Built once
// for plain x86-64 and once for a CPU with fused multiply-add: the two outputs must be equal.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "meeting_capture/pipeline.h"
#include "meeting_capture/resample.h"

namespace mc = meeting_capture;

int main() {
  std::uint32_t state = 12345;
  const auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(state)) / 2147483648.0f;
  };
  std::vector<float> input(4800 * 2);
  for (auto& s : input) s = next();

  const struct {
    std::uint32_t rate;
    std::uint16_t channels;
  } formats[] = {{44100, 1}, {48000, 2}, {22050, 1}, {8000, 1}, {96000, 2}};
  for (const auto& f : formats) {
    mc::Resampler resampler(f.rate, f.channels);
    for (std::size_t at = 0; at < input.size(); at += 960) {
      const auto out = resampler.process(std::span(input).subspan(at, 960));
      for (float v : out) std::printf("%08x\n", std::bit_cast<std::uint32_t>(v));
      std::printf("rms %08x\n", std::bit_cast<std::uint32_t>(mc::rms(out)));
    }
  }
  return 0;
}
