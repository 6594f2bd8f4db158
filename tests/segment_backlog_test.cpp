#include <gtest/gtest.h>

#include <numeric>

#include "segment_backlog.h"

namespace mc = meeting_capture;

namespace {

// A segment of the channel's samples [first, first + count), each sample carrying its index + 1,
// at the channel's own times (16 samples per ms).
mc::Segment indexed(std::size_t first, std::size_t count) {
  mc::Segment s;
  s.samples.resize(count);
  std::iota(s.samples.begin(), s.samples.end(), static_cast<float>(first + 1));
  s.start_ms = first / 16;
  s.end_ms = (first + count) / 16;
  return s;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(JoinSegment, OverlapsGapsAndTheLimit) {
  struct Case {
    const char* name;
    mc::Segment next;
    std::size_t max_samples;
    bool joined;
    std::vector<float> samples;  // of the result
    std::uint64_t end_ms;
  };
  const auto first = indexed(0, 56000);  // 0 .. 3500 ms
  const Case cases[] = {
      {"the segmenter's 300 ms overlap is not repeated", indexed(51200, 56000), 1'000'000, true,
       indexed(0, 107200).samples, 6700},
      {"adjacent", indexed(56000, 1600), 1'000'000, true, indexed(0, 57600).samples, 3600},
      {"a 100 ms gap is 100 ms of silence", indexed(57600, 1600), 1'000'000, true,
       concat({first.samples, std::vector<float>(1600, 0.0f), indexed(57600, 1600).samples}), 3700},
      {"a 5 s gap is 0.3 s of silence", indexed(136000, 1600), 1'000'000, true,
       concat({first.samples, std::vector<float>(4800, 0.0f), indexed(136000, 1600).samples}), 8600},
      {"exactly at the limit", indexed(56000, 1600), 57600, true, indexed(0, 57600).samples, 3600},
      {"one sample over the limit", indexed(56000, 1600), 57599, false, first.samples, 3500},
      {"silence counts toward the limit", indexed(136000, 1600), 56000 + 1600 + 4799, false, first.samples, 3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto joined = first;
    EXPECT_EQ(mc::detail::join_segment(joined, c.next, c.max_samples), c.joined);
    EXPECT_EQ(joined.samples, c.samples);
    EXPECT_EQ(joined.start_ms, 0u);
    EXPECT_EQ(joined.end_ms, c.end_ms);
  }
}
