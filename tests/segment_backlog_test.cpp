#include <gtest/gtest.h>

#include <algorithm>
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

TEST(SegmentBatch, OverlapsGapsAndTheLimit) {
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
    mc::detail::SegmentBatch batch(first);
    auto next = c.next;
    EXPECT_EQ(batch.add(next, c.max_samples), c.joined);
    EXPECT_TRUE(std::ranges::equal(batch.audio(), c.samples));
    EXPECT_EQ(batch.segments().size(), c.joined ? 2u : 1u);
    EXPECT_EQ(batch.segments().back().end_ms, c.end_ms);
    EXPECT_EQ(next.samples.empty(), c.joined);  // taken only when it fits
  }
}

// Pieces of a joined transcription go back to the segments they were spoken in.
TEST(SegmentBatch, SplitsTextByWhereEachPieceLies) {
  // Three segments: 0-2 s, 2.5-3.5 s (after 0.3 s of silence for a 0.5 s gap), and 9-10 s
  // (0.3 s of silence for a 5.5 s gap). On the joined audio: [0, 2000), [2300, 3300), [3600, 4600) ms.
  mc::detail::SegmentBatch batch(indexed(0, 32000));
  auto second = indexed(40000, 16000);
  auto third = indexed(144000, 16000);
  ASSERT_TRUE(batch.add(second, 1'000'000));
  ASSERT_TRUE(batch.add(third, 1'000'000));
  ASSERT_EQ(batch.audio().size(), 73600u);
  struct Case {
    const char* name;
    mc::Transcription pieces;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"one piece in each", {{" a", 100, 1900}, {" b", 2400, 3200}, {" c", 3700, 4500}}, {"a", "b", "c"}},
      {"by the midpoint, not the start", {{" a", 1500, 2700}, {" b", 1900, 2900}}, {"a", "b", ""}},
      {"a midpoint in a gap goes to the nearer side",
       {{" a", 2000, 2200}, {" b", 2100, 2300}, {" c", 3300, 3500}, {" d", 3400, 3600}}, {"a", "b c", "d"}},
      {"a segment without text gets none", {{" Hallo", 0, 800}, {" Welt", 900, 1800}, {" zurück", 3700, 4000}},
       {"Hallo Welt", "", "zurück"}},
      {"past the end goes to the last", {{" x", 4600, 5000}}, {"", "", "x"}},
      {"no pieces", {}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch.split(c.pieces), c.texts);
  }
}
