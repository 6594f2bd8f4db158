// The microphone without the loudspeakers: the canceller's own contract, and whole scenes of a
// meeting heard through speakers played through the pipeline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "echo_canceller.h"
#include "support/audio_fixtures.h"
#include "support/echo_scene.h"

namespace mc = meeting_capture;
using mc::detail::EchoCanceller;

namespace {

// Chunks of uneven sizes, as a device delivers them, stamped on the sample clock.
std::vector<mc::AudioChunk> chunked(const std::vector<float>& samples, mc::Channel channel) {
  std::vector<mc::AudioChunk> chunks;
  const std::size_t sizes[] = {170, 160, 341, 93, 512};
  for (std::size_t at = 0, i = 0; at < samples.size(); ++i) {
    const std::size_t n = std::min(sizes[i % 5], samples.size() - at);
    chunks.push_back({std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                         samples.begin() + static_cast<std::ptrdiff_t>(at + n)),
                      at / 16, channel});
    at += n;
  }
  return chunks;
}

std::vector<mc::AudioChunk> run_canceller(const std::vector<float>& me, const std::vector<float>* others) {
  auto canceller = EchoCanceller::create();
  EXPECT_TRUE(canceller.has_value());
  const auto now = mc::CaptureClock::now();
  std::vector<mc::AudioChunk> out;
  const auto near = chunked(me, mc::Channel::Me);
  const auto far = others ? chunked(*others, mc::Channel::Others) : std::vector<mc::AudioChunk>{};
  for (std::size_t i = 0; i < std::max(near.size(), far.size()); ++i) {
    if (i < far.size()) (*canceller)->add_reference(far[i], now);
    if (i < near.size())
      for (auto& chunk : (*canceller)->process_near(near[i], now)) out.push_back(std::move(chunk));
  }
  for (auto& chunk : (*canceller)->flush()) out.push_back(std::move(chunk));
  return out;
}

}  // namespace

TEST(EchoCanceller, WithoutSoundFromTheSpeakersTheMicrophonePassesUntouched) {
  auto me = fixtures::german_speech("Ich habe ein Headset auf, hier gibt es kein Echo.", "de+f3");
  const auto quiet = fixtures::silence(me.size() + 3000);
  for (const auto* others : {static_cast<const std::vector<float>*>(nullptr), &quiet}) {
    SCOPED_TRACE(others ? "silent system output" : "no system output");
    const auto out = run_canceller(me, others);
    // Every chunk in order, with its own stamp and length, and every sample as it was.
    const auto in = chunked(me, mc::Channel::Me);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out[i].timestamp_ms, in[i].timestamp_ms);
      EXPECT_EQ(out[i].channel, mc::Channel::Me);
      ASSERT_EQ(out[i].samples, in[i].samples) << "chunk " << i;
    }
  }
}

TEST(EchoCanceller, RemovesTheEchoOfWhatTheSpeakersPlay) {
  const auto others = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  std::vector<float> me(others.size(), 0.0f);
  for (std::size_t i = 960; i < me.size(); ++i) me[i] = 0.25f * others[i - 960];  // 60 ms, -12 dB
  const auto out = run_canceller(me, &others);
  std::vector<float> cleaned;
  for (const auto& chunk : out) cleaned.insert(cleaned.end(), chunk.samples.begin(), chunk.samples.end());
  ASSERT_EQ(cleaned.size(), me.size());
  // A perfectly cancelled digital echo once made the suppressor divide zero by zero.
  EXPECT_TRUE(std::ranges::all_of(cleaned, [](float x) { return std::isfinite(x); }));
  // After the first seconds, in which it learns the path.
  const auto energy = [](const std::vector<float>& x, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
    return sum;
  };
  const double removed_db = 10 * std::log10(energy(me, 5 * 16000) / energy(cleaned, 5 * 16000));
  std::printf("echo reduced by %.1f dB\n", removed_db);
  EXPECT_GT(removed_db, 15.0);
}

// Where the microphone holds no echo, the canceller must not put sound in: not its dither or
// comfort noise into digital silence, not more energy into the user's own words.
TEST(EchoCanceller, NeverAddsSound) {
  const auto far = fixtures::german_speech(
      "Die Lieferung kommt am Donnerstag, und die Rechnung geht morgen raus. Bitte prüft die Zahlen bis Freitag.");
  const auto user = fixtures::german_speech("Ja, das mache ich.", "de+f3");
  std::vector<float> headset(far.size(), 0.0f);  // the user's turn in the middle, digital zero around it
  std::ranges::copy(user, headset.begin() + static_cast<std::ptrdiff_t>(far.size() / 3));
  struct Case {
    const char* name;
    std::vector<float> me;
  };
  const Case cases[] = {
      {"a silent microphone and a loud far end", std::vector<float>(far.size(), 0.0f)},
      {"a headset: the user's turn, no echo path", headset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out;
    for (const auto& chunk : run_canceller(c.me, &far)) out.insert(out.end(), chunk.samples.begin(), chunk.samples.end());
    ASSERT_EQ(out.size(), c.me.size());
    // The canceller's 10 ms frames: silent ones stay exactly silent, and none carries more energy
    // than the microphone heard.
    for (std::size_t frame = 0; frame < out.size(); frame += 160) {
      double heard = 0, left = 0;
      for (std::size_t i = frame; i < std::min(out.size(), frame + 160); ++i) {
        heard += double(c.me[i]) * c.me[i];
        left += double(out[i]) * out[i];
      }
      ASSERT_LE(left, heard * (1.0 + 1e-5)) << "frame at " << frame;
      if (heard == 0.0) ASSERT_EQ(left, 0.0) << "frame at " << frame;
    }
  }
}

// Played through WAV files, as fast as the pipeline takes them, with the real voice detector.
TEST(EchoScene, TheOtherSidesVoiceFromTheSpeakersIsNoLongerMe) {
  const fixtures::EchoPath paths[] = {{60, -12.0}, {200, -6.0}};
  for (const auto& path : paths) {
    SCOPED_TRACE(std::to_string(path.delay_ms) + " ms, " + std::to_string(path.attenuation_db) + " dB");
    const auto scene = fixtures::make_echo_scene(path);
    const auto off = fixtures::run_echo_scene(scene, false);
    const auto on = fixtures::run_echo_scene(scene, true);
    std::printf("%d ms %.0f dB: echo-only %.1f s; as \"me\" off %.1f s (%d segments), on %.1f s (%d segments); "
                "utterances covered %d/%zu\n",
                path.delay_ms, path.attenuation_db, on.echo_only_seconds, off.echo_seconds_as_me, off.echo_segments,
                on.echo_seconds_as_me, on.echo_segments, on.utterances_covered, scene.user_utterances.size());
    // Without the canceller the scene shows the fault: the other side's words become "me".
    EXPECT_GT(off.echo_seconds_as_me, 0.5 * off.echo_only_seconds);
    EXPECT_GE(off.echo_segments, 3);
    // With it, at most what leaks while it learns the path, in the first stretch of the meeting.
    EXPECT_LE(on.echo_seconds_as_me, 0.25 * on.echo_only_seconds);
    if (on.echo_segments > 0) {
      EXPECT_LT(on.last_echo_segment_start_ms, scene.echo_only.front().end_ms);
    }
    // And every utterance of the user is still there.
    EXPECT_EQ(on.utterances_covered, static_cast<int>(scene.user_utterances.size()));
  }
}
