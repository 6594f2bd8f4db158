/*
 * Runs spoken, silent and noisy audio through the real voice activity model and checks both the
 * segments and the raw scores. The segmentation tests go through segment(), which loads a
 * detector, moves it into an accumulator and collects spans in milliseconds; covered() then holds
 * stretches of speech against the union of those spans. The detector tests call score() directly
 * on consecutive 256-sample frames, whose order matters because the detector keeps state between
 * calls. The remaining tests check what a failed load reports and which log lines reach stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "meeting_capture/vad.h"
#include "support/audio_fixtures.h"
#include "support/test_models.h"

namespace mc = meeting_capture;

namespace {

// Samples per second, which makes 16 samples a millisecond; the divisions by 16 below rely on it.
constexpr std::size_t kRate = 16000;

using fixtures::silero_model;

// Times in milliseconds with the end exclusive, so a span that starts where another ends leaves no
// gap.
struct Span {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};

// Runs audio through an accumulator with the real detector, 10 ms chunks, flushed at the end.
std::vector<Span> segment(const std::vector<float>& audio) {
  auto detector = mc::SileroDetector::load(silero_model());
  EXPECT_TRUE(detector.has_value()) << detector.error().to_string();
  // EXPECT_TRUE does not leave the function, so this return keeps the empty result from being
  // dereferenced below.
  if (!detector) return {};
  mc::SegmentAccumulator acc(std::move(*detector));
  std::vector<Span> spans;
  for (std::size_t at = 0; at < audio.size(); at += 160) {
    // The last chunk is shorter when the length is no multiple of 160: 400 samples give 160, 160
    // and 80.
    const std::size_t n = std::min<std::size_t>(160, audio.size() - at);
    if (auto seg = acc.push(at / 16, std::span(audio).subspan(at, n))) spans.push_back({seg->start_ms, seg->end_ms});
  }
  // Speech still open when the audio ends comes out only here.
  if (auto seg = acc.flush()) spans.push_back({seg->start_ms, seg->end_ms});
  return spans;
}

// The part of a clip between its first and last clearly audible sample, in ms of the whole.
Span audible(const std::vector<float>& clip, std::size_t offset) {
  // In a clip with no sample above the threshold both searches run to the end, the start lands
  // behind the end, and covered() accepts the stretch at once.
  const auto loud = [](float s) { return std::abs(s) > 0.02f; };
  const auto first = std::find_if(clip.begin(), clip.end(), loud);
  const auto last = std::find_if(clip.rbegin(), clip.rend(), loud);
  // The reverse iterator counts quiet samples at the tail, so the end is one past the last loud
  // sample. With offset 16000, 8000 samples, 800 quiet in front and 1600 behind, the result is
  // 1050..1400 ms.
  return {(offset + static_cast<std::size_t>(first - clip.begin())) / 16,
          (offset + clip.size() - static_cast<std::size_t>(last - clip.rbegin())) / 16};
}

// For 1000..3000 with spans 900..2000 and 2000..3100, the reached point goes 1000, 2000, 3100 and
// the stretch is covered. The spans may come in any order, because passes repeat until one moves
// nothing; a gap of a single millisecond stops the walk. Each move increases the reached point, so
// the loop ends.
bool covered(const Span& stretch, const std::vector<Span>& spans) {
  // Walk the union of segments from the stretch's start.
  std::uint64_t reached = stretch.start_ms;
  bool moved = true;
  while (moved && reached < stretch.end_ms) {
    moved = false;
    for (const auto& s : spans)
      if (s.start_ms <= reached && s.end_ms > reached) {
        reached = s.end_ms;
        moved = true;
      }
  }
  return reached >= stretch.end_ms;
}

}  // namespace

TEST(SileroSegmentation, GermanSentencesSeparatedByPauses) {
  const std::vector<std::string> sentences = {
      "Guten Morgen, wir beginnen jetzt mit der Besprechung.",
      "Das neue Projekt startet im kommenden Monat.",
      "Bitte schickt mir eure Zahlen bis Freitag.",
  };
  std::vector<float> audio = fixtures::silence(kRate);
  std::vector<Span> stretches;
  for (const auto& text : sentences) {
    const auto clip = fixtures::german_speech(text);
    // german_speech() returns an empty clip on failure; stopping here keeps that from looking like
    // a detector fault.
    ASSERT_GT(clip.size(), kRate / 2) << "espeak-ng produced no audio";
    // Must come before the insert, while audio.size() is still the offset at which the clip will
    // start.
    stretches.push_back(audible(clip, audio.size()));
    audio.insert(audio.end(), clip.begin(), clip.end());
    const auto pause = fixtures::silence(kRate);
    audio.insert(audio.end(), pause.begin(), pause.end());
  }

  const auto spans = segment(audio);
  ASSERT_FALSE(spans.empty());
  for (const auto& stretch : stretches)
    EXPECT_TRUE(covered(stretch, spans)) << "speech " << stretch.start_ms << ".." << stretch.end_ms << " not covered";
  // A pause runs from the last audible sample of one sentence to the first of the next, so it
  // includes the clips' quiet edges. No segment may lie wholly within it, and at least one must
  // end in it, which shows the sentences were not merged.
  for (std::size_t i = 0; i + 1 < stretches.size(); ++i) {
    const std::uint64_t pause_from = stretches[i].end_ms, pause_to = stretches[i + 1].start_ms;
    for (const auto& s : spans)
      EXPECT_FALSE(s.start_ms >= pause_from && s.end_ms <= pause_to) << "segment inside pause " << i;
    const bool cut_in_pause = std::any_of(spans.begin(), spans.end(), [&](const Span& s) {
      return s.end_ms > pause_from && s.end_ms <= pause_to;
    });
    EXPECT_TRUE(cut_in_pause) << "no cut in pause " << i;
  }
}

TEST(SileroSegmentation, SilenceAndNoiseYieldNothing) {
  struct Case {
    const char* name;
    std::vector<float> audio;
  };
  const Case cases[] = {
      {"digital silence", fixtures::silence(20 * kRate)},
      {"white noise at -30 dBFS", fixtures::white_noise(20 * kRate, -30.0)},
  };
  for (const auto& c : cases) EXPECT_TRUE(segment(c.audio).empty()) << c.name;
}

TEST(SileroSegmentation, JfkSpeechIsCovered) {
  const auto jfk = fixtures::read_wav(fixtures::shared_dir() / "audio/jfk.wav");
  ASSERT_EQ(jfk.rate, kRate);
  const auto spans = segment(jfk.samples);
  ASSERT_FALSE(spans.empty());
  // Every clearly loud 100 ms window lies inside some segment.
  for (std::size_t at = 0; at + 1600 <= jfk.samples.size(); at += 1600) {
    float sum = 0.0f;
    for (std::size_t i = at; i < at + 1600; ++i) sum += jfk.samples[i] * jfk.samples[i];
    // Windows with an RMS below 0.05 are skipped, so pauses in the speech may stay uncovered. A
    // tail shorter than 1600 samples is not examined.
    if (std::sqrt(sum / 1600.0f) < 0.05f) continue;
    EXPECT_TRUE(covered({at / 16, (at + 1600) / 16}, spans)) << "loud window at " << at / 16 << " ms";
  }
}

// Two frames make one scoring step: the second frame of a pair brings a new score, and the first
// frame of the next pair repeats it. Hence scores[2] must equal scores[1], and scores[4] must
// equal scores[3].
TEST(SileroDetector, PairsFramesAndKeepsState) {
  auto detector = mc::SileroDetector::load(silero_model());
  ASSERT_TRUE(detector.has_value());
  const auto speech = fixtures::german_speech("Hallo zusammen, schön dass ihr da seid.");
  ASSERT_GE(speech.size(), 16u * 256);
  std::vector<float> scores;
  for (std::size_t f = 0; f + 256 <= speech.size(); f += 256)
    scores.push_back((*detector)->score(std::span<const float, 256>(speech.data() + f, 256)));
  EXPECT_EQ(scores[0], 0.0f);  // the first frame of the first pair has no score yet
  for (std::size_t i = 2; i < scores.size(); i += 2) EXPECT_EQ(scores[i], scores[i - 1]);
  EXPECT_GE(*std::max_element(scores.begin(), scores.end()), mc::SegmentAccumulator::kSpeechThreshold);
}

TEST(SileroDetector, FreshDetectorsStartFromTheSameState) {
  // Heap garbage in the initial LSTM state once made identical runs disagree.
  const auto noise = fixtures::white_noise(64 * 256, -30.0, 7);
  std::vector<float> runs[2];
  for (auto& scores : runs) {
    std::vector<float> ballast(1 << 20, 0.9f);  // leave different bytes on the heap each time
    auto detector = mc::SileroDetector::load(silero_model());
    ASSERT_TRUE(detector.has_value());
    for (std::size_t f = 0; f + 256 <= noise.size(); f += 256)
      scores.push_back((*detector)->score(std::span<const float, 256>(noise.data() + f, 256)));
  }
  // Exact comparison of all 64 scores, with no tolerance, so the smallest difference in starting
  // state that reaches a score fails the test.
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(SileroDetector, LoadFailureNamesThePath) {
  const auto result = mc::SileroDetector::load("/nonexistent/silero.bin");
  // Has to be an ASSERT: error() may only be called on a result that holds no value.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, mc::CaptureErrorKind::Whisper);
  EXPECT_THAT(result.error().to_string(), testing::StartsWith("whisper error: failed to load voice activity model"));
  EXPECT_THAT(result.error().to_string(), testing::HasSubstr("\"/nonexistent/silero.bin\""));
}

TEST(SileroDetector, DamagedModelFilesFailTheLoad) {
  // A file already in the models folder is used as it is: a damaged one must fail the start of a
  // capture, not end the process inside whisper.cpp's loader.
  std::ifstream in(silero_model(), std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::int32_t type_length = 0;
  std::memcpy(&type_length, good.data() + 4, sizeof type_length);
  // The text after the length field varies in size, so the layer count's position is computed: 8
  // bytes, the text, then five 4-byte values. A text of 10 bytes would put it at 38.
  const std::size_t layers_at = 8 + static_cast<std::size_t>(type_length) + 5 * 4;
  // Patches a copy, so each case differs from the intact file in one field only.
  const auto with_int = [&](std::size_t at, std::int32_t value) {
    std::string bytes = good;
    std::memcpy(bytes.data() + at, &value, sizeof value);
    return bytes;
  };
  std::ifstream whisper_in(fixtures::tiny_whisper_model(), std::ios::binary);
  const std::string whisper((std::istreambuf_iterator<char>(whisper_in)), std::istreambuf_iterator<char>());
  const std::pair<const char*, std::string> cases[] = {
      {"a Whisper model", whisper},
      {"negative layer count", with_int(layers_at, -3)},
      {"five layers", with_int(layers_at, 5)},
      {"huge first kernel", with_int(layers_at + 4, 1 << 30)},
      {"cut in the tensors", good.substr(0, good.size() / 2)},
      {"cut in the header", good.substr(0, layers_at + 6)},
      {"one byte too many", good + "x"},
  };
  const auto path = std::filesystem::temp_directory_path() / ("brevora-damaged-silero-" + std::to_string(::getpid()));
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load() reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const auto result = mc::SileroDetector::load(path);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(),
              "whisper error: failed to load voice activity model \"" + path.string() + "\": not a complete Silero model file");
  }
  std::filesystem::remove(path);
  // The intact file must still load, which ties the refusals above to the damage.
  EXPECT_TRUE(mc::SileroDetector::load(silero_model()).has_value());
}

TEST(WhisperLogFilter, DropsPerCallVadLinesOnly) {
  testing::internal::CaptureStderr();
  {
    // The inner block destroys the detector before the captured text is fetched, so anything
    // logged on teardown is examined too.
    auto detector = mc::SileroDetector::load(silero_model());
    ASSERT_TRUE(detector.has_value());
    const std::vector<float> frame(256, 0.0f);
    // Four frames are two full pairs, enough for the model to run and give the filter something to
    // drop.
    for (int i = 0; i < 4; ++i) (*detector)->score(std::span<const float, 256>(frame.data(), 256));
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("whisper_vad_init"));  // load lines still pass
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("whisper_vad_detect_speech_no_reset")));
}
