// Segments transcribed inside windows of their channel's audio, with a scripted detector and a
// scripted transcriber that hears the words spoken at known places: every word reaches the page
// once, in the segment that holds its midpoint, and no window reaches across a pause, a device
// switch or past the audio there is.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "meeting_capture/vad.h"
#include "transcription/context_windows.h"
#include "transcription/seam_stitch.h"
#include "transcription/segment_batch.h"

namespace mc = meeting_capture;
using mc::detail::WindowedSegment;

namespace {

constexpr std::size_t kSecond = 16000;

// Every sample carries its index in the channel + 1, so a frame or a window says where it lies.
std::size_t index_of(float sample) { return static_cast<std::size_t>(sample) - 1; }

struct Range {
  std::size_t begin, end;  // samples of the channel
  bool holds(std::size_t i) const { return i >= begin && i < end; }
};

// Speech where the scene says. Scored `in_pairs`, as Silero scores: the second frame of each pair
// scores the pair, the first reports the last score. `rescored_silent`: a frame scored a second
// time (the overlap after a cut) scores as silence, as Silero's state may have it.
class ScriptedDetector final : public mc::VoiceDetector {
 public:
  explicit ScriptedDetector(std::vector<Range> speech, bool in_pairs = false, bool rescored_silent = false)
      : speech_(std::move(speech)), in_pairs_(in_pairs), rescored_silent_(rescored_silent) {}
  float score(std::span<const float, mc::kVadFrameSamples> frame) override {
    const std::size_t at = index_of(frame[0]);
    const bool rescored = scored_until_ && at < *scored_until_;
    scored_until_ = std::max(scored_until_.value_or(0), at + 1);
    const bool speech = !(rescored_silent_ && rescored) &&
                        std::ranges::any_of(speech_, [&](const Range& r) { return r.holds(at); });
    if (!in_pairs_) return speech ? 1.0f : 0.0f;
    if ((first_of_pair_ = !first_of_pair_)) {
      pair_speech_ = speech;
      return last_score_;
    }
    return last_score_ = (pair_speech_ || speech) ? 1.0f : 0.0f;
  }

 private:
  std::vector<Range> speech_;
  bool in_pairs_;
  bool rescored_silent_;
  std::optional<std::size_t> scored_until_;
  bool first_of_pair_ = false;
  bool pair_speech_ = false;
  float last_score_ = 0.0f;
};

struct Word {
  std::string text;
  Range at;
  std::size_t middle() const { return (at.begin + at.end) / 2; }
};

// Words of 250 ms every 400 ms through each stretch of speech that was played, named by their
// place.
std::vector<Word> words_through(const std::vector<Range>& speech, std::size_t played) {
  std::vector<Word> words;
  for (const auto& r : speech)
    for (std::size_t at = r.begin; at + 4000 <= std::min(r.end, played); at += 6400)
      words.push_back({"w" + std::to_string(at / 16), {at, at + 4000}});
  return words;
}

struct Scene {
  std::vector<Range> speech;
  std::size_t length;
  std::optional<std::size_t> device_switch;  // the chunk starting here is `resumed`, 500 ms later
  mc::detail::ContextParams context{2000, 1000};
  bool scored_in_pairs = false;
  bool rescored_silent = false;
  // As Whisper's word times do: a window's first word is timed from the window's first sample.
  bool first_word_at_window_start = false;
};

struct Played {
  std::vector<WindowedSegment> windows;
  std::map<std::size_t, std::string> text_of;  // by window
};

// Plays the scene in 10 ms chunks, then transcribes every window with a transcriber that hears
// each word spoken (wholly or in part) inside it.
Played play(const Scene& scene) {
  mc::detail::WindowedSegmenter segmenter(std::make_unique<ScriptedDetector>(scene.speech, scene.scored_in_pairs, scene.rescored_silent),
                                         scene.context);
  Played played;
  const auto keep = [&](std::vector<WindowedSegment> ready) {
    for (auto& w : ready) played.windows.push_back(std::move(w));
  };
  std::vector<float> chunk(160);
  std::uint64_t stamp = 10;
  for (std::size_t at = 0; at < scene.length; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i + 1);
    const bool resumed = scene.device_switch == at;
    if (resumed) stamp += 500;
    keep(segmenter.push(stamp, chunk, resumed));
    stamp += 10;
  }
  keep(segmenter.flush());

  const auto words = words_through(scene.speech, scene.length);
  mc::detail::SeamStitch seams;  // as the transcriber joins the texts
  for (std::size_t k = 0; k < played.windows.size(); ++k) {
    const auto& w = played.windows[k];
    const std::size_t first = index_of(w.audio.front()), last = index_of(w.audio.back()) + 1;
    mc::Transcription heard;
    for (const auto& word : words) {
      if (word.at.end <= first || word.at.begin >= last) continue;
      const std::size_t from = std::max(word.at.begin, first) - first, to = std::min(word.at.end, last) - first;
      heard.push_back({" " + word.text, from / 16, to / 16});
    }
    if (scene.first_word_at_window_start && !heard.empty()) {
      heard.front().end_ms -= heard.front().start_ms;
      heard.front().start_ms = 0;
    }
    played.text_of[k] = seams.stitch(w, mc::detail::SegmentBatch(w).texts(heard).front());
  }
  return played;
}

// The channel index of a segment's own first sample, and one past its last.
Range segment_samples(const WindowedSegment& w) {
  const std::size_t first = index_of(w.audio.front()) + (w.start_ms - w.audio_start_ms) * 16;
  return {first, first + (w.end_ms - w.start_ms) * 16};
}

// Every word once, in a segment that holds its midpoint; every window contiguous audio holding
// its segment, with at most the context asked for.
void expect_each_word_once(const Scene& scene, const Played& played) {
  const auto spoken_words = words_through(scene.speech, scene.length);
  std::map<std::string, int> seen;
  for (std::size_t k = 0; k < played.windows.size(); ++k) {
    const auto& w = played.windows[k];
    SCOPED_TRACE("segment " + std::to_string(w.start_ms) + "-" + std::to_string(w.end_ms));
    for (std::size_t i = 1; i < w.audio.size(); ++i) ASSERT_EQ(index_of(w.audio[i]), index_of(w.audio[i - 1]) + 1);
    const Range own = segment_samples(w);
    const std::size_t first = index_of(w.audio.front()), last = index_of(w.audio.back()) + 1;
    EXPECT_LE(first, own.begin);
    EXPECT_GE(last, own.end);
    EXPECT_LE(own.begin - first, std::size_t{scene.context.before_ms} * 16);
    EXPECT_LE(last - own.end, std::size_t{scene.context.after_ms} * 16 + 15);
    std::istringstream text(played.text_of.at(k));
    for (std::string word; text >> word;) {
      ++seen[word];
      const auto spoken = std::ranges::find(spoken_words, word, &Word::text);
      ASSERT_NE(spoken, spoken_words.end());
      EXPECT_TRUE(own.holds(spoken->middle())) << word;
    }
  }
  for (const auto& word : spoken_words) EXPECT_EQ(seen[word.text], 1) << word.text;
}

// The stretches of speech whose samples a window holds.
std::set<int> stretches_in(const WindowedSegment& w, const std::vector<Range>& speech) {
  std::set<int> touched;
  for (const float sample : w.audio)
    for (std::size_t r = 0; r < speech.size(); ++r)
      if (speech[r].holds(index_of(sample))) touched.insert(static_cast<int>(r));
  return touched;
}

}  // namespace

TEST(ContextWindows, EveryWordOnceInTheSegmentThatHoldsIt) {
  struct Case {
    const char* name;
    Scene scene;
  };
  const Case cases[] = {
      {"a long utterance: words under every cut and in every overlap", {{{kSecond, 13 * kSecond}}, 15 * kSecond}},
      {"two utterances with a pause", {{{kSecond, 8 * kSecond}, {9 * kSecond, 15 * kSecond}}, 17 * kSecond}},
      {"stop while a cut segment waits for what follows", {{{kSecond, 12 * kSecond}}, 8 * kSecond + 8000}},
      {"a device switch in the middle of speech", {{{kSecond, 13 * kSecond}}, 15 * kSecond, 16000 + 15 * 6400 + 4800}},
      {"more context than the utterance holds", {{{kSecond, 6 * kSecond}}, 8 * kSecond, {}, {20000, 3000}}},
      // The segment after the pause starts in it, 300 ms before the one before ends.
      {"a model that times each window's first word from its first sample, 350 ms after a pause",
       {{{kSecond, 8 * kSecond}, {8 * kSecond + 5600, 15 * kSecond}}, 17 * kSecond, {}, {2000, 1000}, false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto played = play(c.scene);
    ASSERT_GE(played.windows.size(), 2u);
    expect_each_word_once(c.scene, played);
  }
}

TEST(ContextWindows, WindowsHoldContextOnlyWhereSpeechWentOn) {
  // Speech cut at the limit gets context on both sides; nothing reaches across the pause between
  // two utterances.
  const Scene scene{{{kSecond, 8 * kSecond}, {9 * kSecond, 15 * kSecond}}, 17 * kSecond};
  const auto played = play(scene);
  bool some_before = false, some_after = false;
  for (const auto& w : played.windows) {
    SCOPED_TRACE("segment " + std::to_string(w.start_ms) + "-" + std::to_string(w.end_ms));
    EXPECT_LE(stretches_in(w, scene.speech).size(), 1u);
    const Range own = segment_samples(w);
    some_before |= index_of(w.audio.front()) < own.begin;
    some_after |= index_of(w.audio.back()) + 1 > own.end;
  }
  EXPECT_TRUE(some_before);
  EXPECT_TRUE(some_after);
}

TEST(ContextWindows, AtAnEndTheWaitingSegmentGetsTheAudioThereIs) {
  struct Case {
    const char* name;
    Scene scene;
    std::size_t audio_ends;  // where the last window before the end may reach
  };
  const Case cases[] = {
      // The first cut at 3.5 s (sample 56000); 0.2 s follow before the end.
      {"stop", {{{kSecond, 12 * kSecond}}, 56000 + 3200}, 56000 + 3200},
      {"device switch", {{{kSecond, 12 * kSecond}}, 12 * kSecond, 56000 + 3200}, 56000 + 3200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto played = play(c.scene);
    // The segment cut at the limit, handed on with the 0.2 s there were, then the rest.
    ASSERT_GE(played.windows.size(), 2u);
    EXPECT_EQ(segment_samples(played.windows[0]).end, 56000u);
    EXPECT_EQ(index_of(played.windows[0].audio.back()) + 1, c.audio_ends);
    EXPECT_EQ(index_of(played.windows[1].audio.back()) + 1, c.audio_ends);
    for (std::size_t k = 2; k < played.windows.size(); ++k)
      EXPECT_GE(index_of(played.windows[k].audio.front()), c.audio_ends) << "a window across the switch";
    // Every window in the order of the audio, the lines numbered apart.
    for (std::size_t k = 1; k < played.windows.size(); ++k)
      EXPECT_GT(played.windows[k].end_ms, played.windows[k - 1].end_ms);
    if (c.scene.device_switch) EXPECT_NE(played.windows.front().line, played.windows.back().line);
  }
}

// Speech that stops at a cut whose overlap scores below the threshold the second time, and resumes
// a little under or over a second after it: whether the waiting segment has a successor is
// decided before it is handed on, so the word at the seam is heard once, whatever the delay.
TEST(ContextWindows, SpeechResumingAboutASecondAfterACutIsHeardOnce) {
  constexpr std::size_t kCut = 56000;  // the first cut at the length limit
  constexpr std::size_t kScored = kCut - 192;  // frames scored before the cut, to the last whole one
  for (std::size_t delay_ms = 800; delay_ms <= 1050; delay_ms += 10) {
    SCOPED_TRACE("resumes " + std::to_string(delay_ms) + " ms after the cut");
    const std::size_t resume = kCut + delay_ms * 16;
    for (const bool in_pairs : {false, true}) {
      SCOPED_TRACE(in_pairs ? "scored in pairs" : "scored by frame");
      const Scene scene{{{kSecond, kScored}, {resume, resume + 3 * kSecond}}, resume + 5 * kSecond, {}, {2000, 1000}, in_pairs, true};
      expect_each_word_once(scene, play(scene));
    }
  }
}

// A cut at the limit right where speech ends, then a muted microphone for ten minutes: the audio
// kept for windows still to come stays within a few seconds.
TEST(ContextWindows, ALongSilenceAfterACutKeepsLittleAudio) {
  // Speech up to the cut (to its last frame scored), whose overlap scores as silence the second
  // time; none follows.
  mc::detail::WindowedSegmenter segmenter(
      std::make_unique<ScriptedDetector>(std::vector<Range>{{kSecond, 56000 - 192}}, false, true),
      mc::detail::ContextParams{2000, 1000});
  std::vector<float> chunk(160);
  std::size_t most_kept = 0, windows = 0;
  for (std::size_t at = 0; at < 600 * kSecond; at += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i + 1);
    windows += segmenter.push(10 + at / 16, chunk, false).size();
    most_kept = std::max(most_kept, segmenter.kept_samples());
  }
  EXPECT_EQ(windows, 1u);
  EXPECT_LE(most_kept, 8 * kSecond) << "kept " << most_kept / kSecond << " s";
}

// The same line in other chunks gives the same windows: a device's 20 ms fragments, the spool's
// read-back blocks, single samples. (The segmenter's cuts once followed the chunks: a forced cut
// came at the end of whichever chunk filled its buffer.)
TEST(ContextWindows, TheChunksTheAudioComesInChangeNothing) {
  const Scene scene{{{kSecond, 13 * kSecond}, {14 * kSecond + 3000, 19 * kSecond}}, 21 * kSecond + 77};
  const auto windows_in = [&](std::size_t chunk_size) {
    mc::detail::WindowedSegmenter segmenter(std::make_unique<ScriptedDetector>(scene.speech, true), scene.context);
    std::vector<WindowedSegment> windows;
    std::vector<float> chunk;
    for (std::size_t at = 0; at < scene.length; at += chunk.size()) {
      chunk.resize(std::min(chunk_size, scene.length - at));
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(at + i + 1);
      for (auto& w : segmenter.push(10 + at / 16, chunk, false)) windows.push_back(std::move(w));
    }
    for (auto& w : segmenter.flush()) windows.push_back(std::move(w));
    return windows;
  };
  const auto in_10_ms = windows_in(160);
  ASSERT_GE(in_10_ms.size(), 4u);
  for (const std::size_t chunk_size : {320, 441, 4096, 1}) {
    SCOPED_TRACE("chunks of " + std::to_string(chunk_size));
    const auto windows = windows_in(chunk_size);
    ASSERT_EQ(windows.size(), in_10_ms.size());
    for (std::size_t k = 0; k < windows.size(); ++k) {
      EXPECT_EQ(windows[k].start_ms, in_10_ms[k].start_ms);
      EXPECT_EQ(windows[k].end_ms, in_10_ms[k].end_ms);
      EXPECT_EQ(windows[k].audio, in_10_ms[k].audio);
      EXPECT_EQ(windows[k].own_end_ms, in_10_ms[k].own_end_ms);
    }
  }
}
