// Words a model gave to both segments where they overlap go out once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcription/seam_stitch.h"

namespace mc = meeting_capture;
using mc::detail::WindowedSegment;

namespace {

WindowedSegment segment(std::uint64_t start_ms, std::uint64_t end_ms, std::uint32_t line = 0) {
  WindowedSegment s;
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  s.line = line;
  return s;
}

}  // namespace

TEST(SeamStitch, RepeatedWordsAtAnOverlapGoOutOnce) {
  // `before` is the text of a segment from 0 to 3500 ms. A `next` from 3200 overlaps it by 300 ms;
  // one from 3600 leaves a gap of 100 ms.
  struct Case {
    const char* name;
    std::string before, after;
    WindowedSegment next;
    std::string expected;
  };
  // A repeat is a tail of `before` equal to a head of `after`. With four repeated words, no tail
  // of one to three words ("four", "three four", "two three four") equals a head ("one", "one
  // two", "one two three"), so the text stays whole.
  const Case cases[] = {
      {"a word on both sides of a cut", "smallest one in Dublin.", "Dublin. The third stage", segment(3200, 6700),
       "The third stage"},
      {"case and punctuation differ", "the hardest part because the", "The billing service", segment(3200, 6700),
       "billing service"},
      {"the longest repeat, up to three words", "we move on to the", "on to the second stage", segment(3200, 6700),
       "second stage"},
      {"four repeated words are said twice", "one two three four", "one two three four five", segment(3200, 6700),
       "one two three four five"},
      {"a segment keeps a word: all repetition may be speech", "and the", "the", segment(3200, 6700), "the"},
      {"never emptied, the rest taken", "one two", "one two", segment(3200, 6700), "one two"},
      {"no overlap: a repeat after a gap is speech", "Yes.", "Yes, I agree.", segment(3600, 6000), "Yes, I agree."},
      {"a new time line", "Dublin.", "Dublin is next.", segment(3200, 6700, 1), "Dublin is next."},
      {"nothing repeated", "the first stage", "we copy all records", segment(3200, 6700), "we copy all records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, because it remembers the previous segment and its text.
    mc::detail::SeamStitch seams;
    // Nothing precedes the first segment, so its text must come back unchanged; the call also sets
    // up the seam for the next one.
    EXPECT_EQ(seams.stitch(segment(0, 3500), c.before), c.before);
    EXPECT_EQ(seams.stitch(c.next, c.after), c.expected);
  }
}

TEST(SeamStitch, TheNextSeamComparesWithWhatWentOut) {
  // "the" was taken out of the second text: the third is held against "service", not "the".
  mc::detail::SeamStitch seams;
  EXPECT_EQ(seams.stitch(segment(0, 3500), "because the"), "because the");
  EXPECT_EQ(seams.stitch(segment(3200, 6700), "the service"), "service");
  // Held against the full "the service", two words would match and only "cannot" would be left.
  EXPECT_EQ(seams.stitch(segment(6400, 9900), "the service cannot"), "the service cannot");
}
