#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "meeting_capture/vad.h"

namespace mc = meeting_capture;

namespace {

// Each sample carries its index in the channel, so the scripted detector knows where a frame
// lies even when the overlap is fed again after a cut.
class ScriptedDetector final : public mc::VoiceDetector {
 public:
  explicit ScriptedDetector(std::function<float(std::size_t first_sample)> script) : script_(std::move(script)) {}
  float score(std::span<const float, mc::kVadFrameSamples> frame) override {
    return script_(static_cast<std::size_t>(frame[0]));
  }

 private:
  std::function<float(std::size_t)> script_;
};

struct Cut {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::size_t first_sample;
  std::size_t samples;
  bool operator==(const Cut&) const = default;
};

void PrintTo(const Cut& c, std::ostream* os) {
  *os << c.start_ms << "/" << c.end_ms << " [" << c.first_sample << "+" << c.samples << "]";
}

Cut describe(const mc::Segment& s) {
  return {s.start_ms, s.end_ms, static_cast<std::size_t>(s.samples.front()), s.samples.size()};
}

// Feeds chunks of 160 indexed samples every 10 ms (first at 10 ms) and records every cut.
std::vector<Cut> run(std::function<float(std::size_t)> script, std::size_t total_samples, bool flush = false,
                     std::size_t chunk = 160) {
  mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>(std::move(script)));
  std::vector<Cut> cuts;
  std::vector<float> samples(chunk);
  for (std::size_t at = 0, n = 0; at < total_samples; at += chunk, ++n) {
    for (std::size_t i = 0; i < chunk; ++i) samples[i] = static_cast<float>(at + i);
    if (auto seg = acc.push(10 + 10 * n, samples)) cuts.push_back(describe(*seg));
  }
  if (flush)
    if (auto seg = acc.flush()) cuts.push_back(describe(*seg));
  return cuts;
}

float speech_between(std::size_t first, std::size_t from, std::size_t to) {
  return first >= from && first < to ? 1.0f : 0.0f;
}

}  // namespace

// The overlap a cut keeps is scored again, but its speech is the last segment's: only speech
// after it begins the next one, which then starts with the overlap. (The overlap's 100 ms of
// speech once made a segment of their own with the pause after them, and real models wrote the
// last word again, or "Yeah." over the pause.)
TEST(SegmentAccumulator, PauseCutThenOverlapReScored) {
  struct Case {
    const char* name;
    std::size_t next_speech_from;  // sample of the speech after the pause, 0: none
    std::vector<Cut> expected;
  };
  const Case cases[] = {
      {"nothing after the pause", 0, {{10, 3210, 0, 51200}}},
      {"speech right after the overlap", 51200,
       {{10, 3210, 0, 51200}, {2910, 3902, 46400, 15872}}},
      // led by a second, as any segment after silence
      {"speech a second later", 67200, {{10, 3210, 0, 51200}, {3214, 4910, 51264, 27136}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cuts = run(
        [&](std::size_t s) {
          return speech_between(s, 16000, 48000) + (c.next_speech_from ? speech_between(s, c.next_speech_from, c.next_speech_from + 8000) : 0.0f);
        },
        120000);
    EXPECT_EQ(cuts, c.expected);  // the first leads with its second of silence
  }
}

TEST(SegmentAccumulator, ForcedCutsWhileSpeechRunsOn) {
  const auto cuts = run([](std::size_t) { return 1.0f; }, 4 * 51200 + 4800);
  const std::vector<Cut> expected = {
      {10, 3510, 0, 56000},
      {3210, 6710, 51200, 56000},
      {6410, 9910, 102400, 56000},
      {9610, 13110, 153600, 56000},
  };
  EXPECT_EQ(cuts, expected);
}

TEST(SegmentAccumulator, PauseLengthAndMinimumLength) {
  // Speech in frames [from, to); returns the frames cut, or 0 when nothing was cut.
  struct Case {
    const char* name;
    std::size_t speech_from_frame;
    std::size_t speech_to_frame;
    std::size_t total_frames;
    std::vector<Cut> expected;
  };
  const Case cases[] = {
      {"11 silent frames do not cut", 45, 50, 61, {}},
      {"the 12th silent frame cuts", 45, 50, 62, {{10, 10 + 62 * 16, 0, 62 * 256}}},
      {"short speech waits for 41 buffered frames", 0, 5, 60, {{10, 10 + 656, 0, 10496}}},
      {"41 frames but only 11 silent", 0, 30, 41, {}},
      {"no speech, no segment", 0, 0, 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cuts = run(
        [&](std::size_t s) { return speech_between(s / 256, c.speech_from_frame, c.speech_to_frame); },
        c.total_frames * 256, false, 256);
    EXPECT_EQ(cuts, c.expected);
  }
}

TEST(SegmentAccumulator, NanAndThresholdScores) {
  struct Case {
    float score;
    bool speech;
  };
  const Case cases[] = {
      {0.35f, true},
      {0.3499f, false},
      {std::numeric_limits<float>::quiet_NaN(), false},
      {1.0f, true},
  };
  for (const auto& c : cases) {
    mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>([&](std::size_t) { return c.score; }));
    std::vector<float> samples(1000, 0.0f);
    EXPECT_FALSE(acc.push(0, samples));
    EXPECT_EQ(acc.flush().has_value(), c.speech) << c.score;
  }
}

TEST(SegmentAccumulator, Flush) {
  struct Case {
    const char* name;
    float score;
    std::size_t samples;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  const Case cases[] = {
      {"speech in 1000 samples", 1.0f, 1000, std::pair<std::uint64_t, std::uint64_t>{10, 72}},
      {"silence only", 0.0f, 1000, std::nullopt},
      {"less than a frame is never scored", 1.0f, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>([&](std::size_t) { return c.score; }));
    std::vector<float> samples(c.samples, 0.25f);
    EXPECT_FALSE(acc.push(10, samples));
    const auto seg = acc.flush();
    ASSERT_EQ(seg.has_value(), c.expected.has_value());
    if (seg) {
      EXPECT_EQ(seg->start_ms, c.expected->first);
      EXPECT_EQ(seg->end_ms, c.expected->second);
      EXPECT_EQ(seg->samples.size(), c.samples);
    }
    EXPECT_EQ(acc.buffered_samples(), 0u);
    EXPECT_FALSE(acc.flush());  // left empty either way
  }
}

TEST(SegmentAccumulator, LaterTimestampsAreIgnoredAndLeadingSilenceIsCutToASecond) {
  // Only the first timestamp counts; of the silent stretch before the first speech frame (at
  // sample 60160, frame 235) the last 63 frames stay and head the segment.
  mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>(
      [](std::size_t s) { return s >= 60000 ? 1.0f : 0.0f; }));
  std::vector<float> chunk(1000);
  std::optional<mc::Segment> seg;
  for (std::size_t at = 0; at < 120000 && !seg; at += 1000) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i);
    seg = acc.push(at == 0 ? 5 : 999999, chunk);
  }
  ASSERT_TRUE(seg);
  const std::size_t first_kept = (235 - 63) * 256;
  EXPECT_EQ(seg->samples.front(), static_cast<float>(first_kept));
  EXPECT_EQ(seg->start_ms, 5u + first_kept / 16);
  EXPECT_EQ(seg->end_ms, seg->start_ms + seg->samples.size() / 16);
  // Speech runs on: the forced cut, in the push that filled the buffer.
  EXPECT_GE(seg->samples.size(), mc::SegmentAccumulator::kForcedCutSamples);
  EXPECT_LT(seg->samples.size(), mc::SegmentAccumulator::kForcedCutSamples + chunk.size());
}

TEST(SegmentAccumulator, TenMinutesOfSilenceHoldOnlyTheLead) {
  const std::size_t speech_from = 10 * 60 * 16000;
  mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>(
      [&](std::size_t s) { return s >= speech_from && s < speech_from + 16000 ? 1.0f : 0.0f; }));
  std::vector<float> chunk(160);
  std::size_t most_held = 0;
  std::vector<mc::Segment> segments;
  for (std::size_t at = 0; at < speech_from + 3 * 16000; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i);
    if (auto seg = acc.push(10, chunk)) segments.push_back(std::move(*seg));
    if (at < speech_from) most_held = std::max(most_held, acc.buffered_samples());
  }
  // The lead, the frame just scored and a part of the next one.
  EXPECT_LE(most_held, 63u * 256 + 2 * 256);
  ASSERT_FALSE(segments.empty());
  const std::uint64_t speech_ms = 10 + speech_from / 16;
  EXPECT_LE(segments[0].start_ms, speech_ms - 1000);
  EXPECT_GE(segments[0].start_ms, speech_ms - 1008 - 16);
}

TEST(SegmentAccumulator, AnInterruptionEndsWhatIsBufferedAndStartsANewTimeLine) {
  // Device A delivers `before` samples (indices 0 on, chunks stamped 10 ms apart), then the source
  // resumes on device B at 5000 ms with one second of speech (indices from 100000 on).
  struct Case {
    const char* name;
    std::size_t before;
    bool speech_before;
    std::optional<Cut> ended;
  };
  const Case cases[] = {
      {"speech before", 8000, true, Cut{10, 510, 0, 8000}},
      {"silence before", 8000, false, std::nullopt},
      {"nothing before", 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mc::SegmentAccumulator acc(std::make_unique<ScriptedDetector>([&](std::size_t s) {
      if (s >= 100000) return s < 116000 ? 1.0f : 0.0f;
      return c.speech_before ? 1.0f : 0.0f;
    }));
    std::vector<Cut> cuts;
    std::vector<float> chunk(160);
    for (std::size_t at = 0, n = 0; at < c.before; at += chunk.size(), ++n) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i);
      if (auto seg = acc.push(10 + 10 * n, chunk)) cuts.push_back(describe(*seg));
    }
    EXPECT_TRUE(cuts.empty());
    const auto ended = acc.interrupt(5000);
    EXPECT_EQ(ended ? std::optional<Cut>(describe(*ended)) : std::nullopt, c.ended);
    EXPECT_EQ(acc.buffered_samples(), 0u);
    for (std::size_t at = 100000, n = 0; at < 100000 + 32000; at += chunk.size(), ++n) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i);
      // Stamps after the first are not read, on the new time line as on the first.
      if (auto seg = acc.push(5010 + 10 * n, chunk)) cuts.push_back(describe(*seg));
    }
    // 63 speech frames, 12 silent ones: the pause cut at 1200 ms, nothing of device A in it; the
    // overlap's speech, scored again, is that segment's.
    EXPECT_THAT(cuts, testing::ElementsAre(Cut{5000, 6200, 100000, 19200}));
  }
}
