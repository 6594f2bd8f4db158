// The time line of one device's samples, from the stamps of its blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "echo/stream_clock.h"

using meeting_capture::detail::StreamClock;

namespace {

// A device that takes `ppm` fewer samples per second than nominal and hands over 10 ms blocks,
// each arriving after its last sample was taken plus scheduling jitter of up to 8 ms, stamped as
// the capture stamps them (arrival less length, whole milliseconds).
struct Device {
  double ppm = 0;
  int burst_every_s = 0;     // a late wake-up: nine blocks held back, then all at once
  int resumed_at_s = -1;     // reopened after a 2 s break, its first chunk marked `resumed`

  // Capture time (16 kHz samples) at which the device's sample `k` was taken.
  double truth(double k, double skipped) const { return (k + skipped) / (1.0 - ppm * 1e-6); }
};

struct Outcome {
  StreamClock clock;
  double last_line = 0;  // where the clock placed the last block
  double last_truth = 0;
  std::int64_t silence = 0;  // put on the line for the break
};

Outcome play(const Device& device, int seconds) {
  Outcome out;
  std::uint32_t jitter_state = 7;
  double skipped = 0;  // device samples of the break, never handed over
  bool resume_next = false;
  std::int64_t index = 0;
  for (int block = 0; block < seconds * 100; ++block) {
    const int second = block / 100;
    if (block % 100 == 0 && second == device.resumed_at_s) {
      skipped += 32000;
      resume_next = true;
    }
    const double taken_end = device.truth(static_cast<double>(index + 160), skipped);
    jitter_state = jitter_state * 1664525u + 1013904223u;
    double arrival = taken_end + static_cast<double>(jitter_state >> 24) / 256.0 * 8 * 16;
    if (device.burst_every_s > 0 && second % device.burst_every_s == 1 && block % 100 < 9)
      arrival = device.truth(static_cast<double>(9 * 160 + (index / 16000) * 16000 + 160), skipped) + 16;
    const auto stamp_ms = static_cast<std::uint64_t>(std::max(0.0, (arrival - 160) / 16));
    out.clock.arrive(stamp_ms, 160, resume_next);
    resume_next = false;
    out.last_truth = device.truth(static_cast<double>(index), skipped);
    index += 160;
    while (out.clock.pending()) {
      out.silence += out.clock.place_next();
      out.last_line = static_cast<double>(out.clock.line_end() - 160);
    }
  }
  return out;
}

}  // namespace

TEST(StreamClock, FollowsTheDevicesRateWhateverTheArrivals) {
  struct Case {
    const char* name;
    Device device;
    std::uint64_t runs;
    std::int64_t silence;  // the break put on the line, in samples
  };
  const Case cases[] = {
      {"in step, arrivals jitter", {}, 1, 0},
      {"a USB microphone 50 ppm slow", {50}, 1, 0},
      {"a fast one, 120 ppm", {-120}, 1, 0},
      {"late wake-ups: 90 ms of blocks at once", {50, 3}, 1, 0},
      {"reopened after a break", {50, 0, 200}, 2, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = play(c.device, 300);
    EXPECT_EQ(out.clock.run(), c.runs);
    // The break to a few milliseconds (the resumed chunk's stamp carries its scheduling delay).
    EXPECT_NEAR(static_cast<double>(out.silence), static_cast<double>(c.silence), 8.0 * 16);
    // Where the last sample lies: within a millisecond of when it was taken (a snap every 100 ms
    // of slip, or a fit dragged by the late arrivals, misses by tens).
    EXPECT_NEAR(out.clock.time_of(out.last_line), out.last_truth, 16.0);
    EXPECT_NEAR(out.clock.line_at(out.last_truth), out.last_line, 16.0);
    // The rate, to a few ppm: 5 ppm is 18 ms an hour.
    EXPECT_NEAR(out.clock.period(), 1.0 / (1.0 - c.device.ppm * 1e-6), 5e-6);
  }
}
