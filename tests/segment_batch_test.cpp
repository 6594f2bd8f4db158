// What one transcription call covers and whose words are whose: tokens grouped into words, the
// windows of waiting segments joined on their time line, and each word given to one segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "transcription/segment_batch.h"

namespace mc = meeting_capture;
using mc::detail::WindowedSegment;

namespace {

// A window over the line's samples [first, first + count), each sample carrying its index + 1,
// at the line's own times (16 samples per ms).
WindowedSegment window(std::size_t first, std::size_t count, std::uint64_t own_start_ms,
                       std::uint64_t own_end_ms = UINT64_MAX, std::uint32_t line = 0) {
  WindowedSegment w;
  w.audio.resize(count);
  std::iota(w.audio.begin(), w.audio.end(), static_cast<float>(first + 1));
  w.audio_start_ms = w.start_ms = first / 16;
  w.end_ms = (first + count) / 16;
  w.own_start_ms = own_start_ms;
  w.own_end_ms = own_end_ms;
  w.line = line;
  return w;
}

std::vector<float> indexed(std::size_t first, std::size_t count) { return window(first, count, 0).audio; }

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(WordsOf, TokensBecomeWords) {
  struct Case {
    const char* name;
    mc::Transcription tokens;
    mc::Transcription words;
  };
  const Case cases[] = {
      {"a word begins at a token with a space", {{" Donner", 0, 300}, {"stag", 300, 500}, {" kommt", 600, 900}},
       {{" Donnerstag", 0, 500}, {" kommt", 600, 900}}},
      {"punctuation joins its word and keeps the word's times",
       {{" Hallo", 0, 400}, {",", 2000, 2080}, {" Welt", 500, 800}, {"?", 800, 880}},
       {{" Hallo,", 0, 400}, {" Welt?", 500, 800}}},
      {"an opening quote takes the next token's times", {{" \xe2\x80\x9e", 100, 120}, {"Ja", 300, 500}, {"\xe2\x80\x9c", 900, 920}},
       {{" \xe2\x80\x9eJa\xe2\x80\x9c", 300, 500}}},
      {"a character split between tokens stays whole", {{" gr", 0, 100}, {"\xc3", 100, 150}, {"\xbc\xc3\x9f", 150, 300}},
       {{" gr\xc3\xbc\xc3\x9f", 0, 300}}},
      {"the first token begins a word with or without a space", {{"ja", 0, 100}, {" nein", 100, 200}},
       {{"ja", 0, 100}, {" nein", 100, 200}}},
      {"digits are word content", {{" 20", 0, 100}, {"26", 100, 300}}, {{" 2026", 0, 300}}},
      {"a lone dash is a word of its own", {{" -", 400, 420}, {" weiter", 500, 800}}, {{" -", 400, 420}, {" weiter", 500, 800}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::words_of(c.tokens), c.words) << c.name;
}

TEST(SegmentBatch, JoinsWindowsOnTheirTimeLine) {
  struct Case {
    const char* name;
    WindowedSegment next;
    std::size_t max_samples;
    bool joined;
    std::vector<float> samples;  // of the result
  };
  const auto first = window(0, 56000, 0);  // 0 .. 3500 ms
  const Case cases[] = {
      {"context the batch holds already is not repeated", window(16000, 56000, 3500), 1'000'000, true, indexed(0, 72000)},
      {"adjacent", window(56000, 1600, 3500), 1'000'000, true, indexed(0, 57600)},
      {"a 100 ms gap is 100 ms of silence", window(57600, 1600, 3600), 1'000'000, true,
       concat({first.audio, std::vector<float>(1600, 0.0f), indexed(57600, 1600)})},
      {"a 5 s gap is 0.3 s of silence", window(136000, 1600, 8500), 1'000'000, true,
       concat({first.audio, std::vector<float>(4800, 0.0f), indexed(136000, 1600)})},
      {"another line shares no audio, whatever its times", window(16000, 1600, 1000, UINT64_MAX, 1), 1'000'000, true,
       concat({first.audio, std::vector<float>(4800, 0.0f), indexed(16000, 1600)})},
      {"exactly at the limit", window(56000, 1600, 3500), 57600, true, indexed(0, 57600)},
      {"one sample over the limit", window(56000, 1600, 3500), 57599, false, first.audio},
      {"silence counts toward the limit", window(136000, 1600, 8500), 56000 + 1600 + 4799, false, first.audio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::detail::SegmentBatch batch(first);
    auto next = c.next;
    EXPECT_EQ(batch.add(next, c.max_samples), c.joined);
    EXPECT_TRUE(std::ranges::equal(batch.audio(), c.samples));
    EXPECT_EQ(batch.segments().size(), c.joined ? 2u : 1u);
    EXPECT_EQ(next.audio.empty(), c.joined);  // taken only when it fits
  }
}

// Words go to the segment whose own stretch holds their midpoint, and to no other.
TEST(SegmentBatch, EachWordHasOneSegment) {
  // A segment cut at the limit (0-3500 ms, with 1 s of what follows), its successor (3200-5000 ms,
  // with 2.2 s before it) and, after a gap on the same line, another utterance (9000-10000 ms).
  // The first two own stretches meet in the middle of their 300 ms overlap, at 3350 ms. Joined:
  // [0, 5000) ms, 0.3 s of silence, then the third at [5300, 6300).
  mc::detail::SegmentBatch batch(window(0, 72000, 0, 3350));
  auto second = window(16000, 64000, 3350);
  auto third = window(144000, 16000, 9000);
  ASSERT_TRUE(batch.add(second, 1'000'000));
  ASSERT_TRUE(batch.add(third, 1'000'000));
  ASSERT_EQ(batch.audio().size(), 6300u * 16);
  struct Case {
    const char* name;
    mc::Transcription words;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"one word in each", {{" a", 100, 500}, {" b", 3400, 3800}, {" c", 5400, 5800}}, {"a", "b", "c"}},
      {"a word under the cut goes by its midpoint", {{" a", 3000, 3600}, {" b", 3200, 3600}}, {"a", "b", ""}},
      {"a midpoint on the boundary goes to the later segment", {{" a", 3300, 3400}}, {"", "a", ""}},
      {"a midpoint in the gap goes to the nearer side", {{" a", 5000, 5100}, {" b", 5200, 5300}}, {"", "a", "b"}},
      {"a segment without words gets none", {{" Hallo", 0, 800}, {" Welt", 900, 1800}, {" zurück", 5700, 6000}},
       {"Hallo Welt", "", "zurück"}},
      {"no words", {}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch.texts(c.words), c.texts);
  }
}

// A window's context belongs to other segments: its words are left out.
TEST(SegmentBatch, TheContextsWordsAreLeftOut) {
  // The segment 1000-4000 ms in a window of 0-5000 ms, owning 1150-3850 ms (overlaps on both sides).
  const mc::detail::SegmentBatch batch(window(0, 80000, 1150, 3850));
  const mc::Transcription words = {{" vorher", 0, 1000},  {" halb", 1000, 1400}, {" mitten", 2000, 2500},
                                   {" Ende", 3700, 4100}, {" danach", 4000, 4800}};
  EXPECT_EQ(batch.texts(words), std::vector<std::string>{"halb mitten"});
}
