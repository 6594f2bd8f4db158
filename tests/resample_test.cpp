/*
 * Checks how the resampler turns input blocks of various rates and channel counts into 16 kHz
 * mono: how many samples a block yields, which frames they come from and where reading resumes in
 * the next block. Inputs are mostly index ramps, so an output value tells which frame it was read
 * from. A Resampler keeps its position between process() calls, so each independent case builds
 * its own. The last test covers saturate_rate alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "meeting_capture/resample.h"

namespace mc = meeting_capture;

namespace {

std::vector<float> ramp(std::size_t n, float scale = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * scale;
  return v;
}

}  // namespace

TEST(Resampler, OutputCountsAndPositions) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
    std::size_t expected_out;
    double expected_position;
  };
  // From position 0 a block yields its frames divided by the step (rate / 16000), rounded up: 960
  // stereo samples are 480 frames, at step 3 160 outputs; 512 mono frames give 171. The position
  // left over is how far the next read lies past the block: 171 * 3 - 512 = 1.
  const Case cases[] = {
      {"16k mono is identity", 16000, 1, 480, 480, 0.0},
      {"48k stereo 960 samples", 48000, 2, 960, 160, 0.0},
      {"48k mono 512 samples", 48000, 1, 512, 171, 1.0},
      {"stereo 5 samples drops the partial frame", 16000, 2, 5, 2, 0.0},
      {"channel count 0 acts as mono", 16000, 0, 7, 7, 0.0},
      {"block shorter than a frame", 48000, 2, 1, 0, 0.0},
      {"empty block", 48000, 1, 0, 0, 0.0},
      {"upsampling 8k mono", 8000, 1, 4, 8, 0.0},
      {"rate 0 yields nothing", 0, 1, 512, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::Resampler r(c.rate, c.channels);
    const auto in = ramp(c.samples, 0.001f);
    EXPECT_EQ(r.process(in).size(), c.expected_out);
    EXPECT_DOUBLE_EQ(r.position(), c.expected_position);
  }
}

TEST(Resampler, IdentityAtTargetRate) {
  mc::Resampler r(16000, 1);
  const auto in = ramp(300, 0.003f);
  EXPECT_EQ(r.process(in), in);
  // At step 1 a block leaves position 0, so the second call repeats the first.
  EXPECT_EQ(r.process(in), in);
}

TEST(Resampler, DownmixAndPicksFramesAtStep) {
  // 48k stereo: frame i = (i, -i/2) -> mono i/4; outputs at frames 0, 3, ..., 477.
  std::vector<float> in(960);
  for (std::size_t i = 0; i < 480; ++i) {
    in[2 * i] = static_cast<float>(i);
    in[2 * i + 1] = -static_cast<float>(i) / 2.0f;
  }
  mc::Resampler r(48000, 2);
  const auto out = r.process(in);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t j = 0; j < out.size(); ++j) EXPECT_FLOAT_EQ(out[j], static_cast<float>(3 * j) / 4.0f);
}

TEST(Resampler, PositionCarriesIntoNextBlock) {
  // 48k mono, 512 samples: last output at frame 510, next block starts at its frame 1.
  mc::Resampler r(48000, 1);
  const auto first = ramp(512);
  ASSERT_EQ(r.process(first).back(), 510.0f);
  std::vector<float> second(512);
  for (std::size_t i = 0; i < 512; ++i) second[i] = 1000.0f + static_cast<float>(i);
  const auto out = r.process(second);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), 1001.0f);
}

TEST(Resampler, InterpolatesAndHoldsLastFrame) {
  // Step 1.5 lands between frames: positions 0, 1.5, 3.0.
  mc::Resampler r(24000, 1);
  // Position 1.5 is halfway between 1 and 3, hence 2. The next read, at 4.5, lies past the four
  // frames and leaves 0.5.
  const auto out = r.process(std::vector<float>{0.0f, 1.0f, 3.0f, 7.0f});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[1], 2.0f);
  EXPECT_EQ(out[2], 7.0f);
  EXPECT_DOUBLE_EQ(r.position(), 0.5);

  // Position 1.5 in a two-frame block: the last frame is held, never interpolated past.
  mc::Resampler held(24000, 1);
  const auto edge = held.process(std::vector<float>{0.25f, 0.75f});
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_EQ(edge[1], 0.75f);
  EXPECT_DOUBLE_EQ(held.position(), 1.0);
}

TEST(Resampler, LongRunCountStaysWithinOneSample) {
  mc::Resampler r(44100, 1);
  // The step is 2.75625, so no block ends on a whole step. Restarting each block at 0 would give
  // 186 outputs a block, 18600 in all against an ideal of about 18576.
  const auto block = ramp(512, 0.0001f);
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) total += r.process(block).size();
  const double ideal = 100.0 * 512.0 * 16000.0 / 44100.0;
  EXPECT_LE(std::abs(static_cast<double>(total) - ideal), 1.0);
}

TEST(Resampler, RateSaturation) {
  struct Case {
    double rate;
    std::uint32_t expected;
  };
  // Fractions are cut off, negatives and NaN become 0, and a rate too large for 32 bits clamps to
  // the maximum.
  const Case cases[] = {
      {48000.0, 48000u}, {44100.7, 44100u}, {-1.0, 0u}, {0.0, 0u}, {NAN, 0u}, {1e12, 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::saturate_rate(c.rate), c.expected) << c.rate;
}
