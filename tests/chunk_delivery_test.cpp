#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/chunk_delivery.h"
#include "support/audio_fixtures.h"
#include "meeting_capture/audio/mic.h"
#include "meeting_capture/vad.h"
#include "support/test_models.h"
#include "transcription/context_windows.h"

namespace mc = meeting_capture;
namespace detail = meeting_capture::detail;

TEST(SampleConversion, IntegerFormats) {
  EXPECT_FLOAT_EQ(mc::convert_i16(32767), 1.0f);
  EXPECT_NEAR(mc::convert_i16(-32768), -1.0000305f, 1e-7);
  EXPECT_FLOAT_EQ(mc::convert_i16(0), 0.0f);
  EXPECT_FLOAT_EQ(mc::convert_u16(0), -1.0f);
  EXPECT_FLOAT_EQ(mc::convert_u16(65535), 1.0f);
  EXPECT_NEAR(mc::convert_u16(32768), 0.0000153f, 1e-7);
}

TEST(ChunkDelivery, ConvertsResamplesAndSendsOneChunkPerBlock) {
  struct Case {
    const char* name;
    detail::SampleFormat format;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<std::uint8_t> bytes;
    std::vector<float> expected;  // empty: no chunk at all
  };
  const auto f32 = [](std::vector<float> v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  const auto i16 = [](std::vector<std::int16_t> v) {
    std::vector<std::uint8_t> out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  const auto u16 = [](std::vector<std::uint16_t> v) {
    std::vector<std::uint8_t> out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  const std::vector<Case> cases = {
      {"stereo float averages the channels", detail::SampleFormat::F32, 16000, 2, f32({0.5f, -0.25f, 1.0f, 0.0f}), {0.125f, 0.5f}},
      {"signed 16-bit", detail::SampleFormat::I16, 16000, 1, i16({32767, 0}), {1.0f, 0.0f}},
      {"unsigned 16-bit", detail::SampleFormat::U16, 16000, 1, u16({0, 65535}), {-1.0f, 1.0f}},
      {"48 kHz takes every third frame", detail::SampleFormat::F32, 48000, 1, f32({0.1f, 0.2f, 0.3f, 0.4f}), {0.1f, 0.4f}},
      {"less than one frame sends nothing", detail::SampleFormat::F32, 16000, 2, f32({0.5f}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
    const auto started = mc::CaptureClock::now() - std::chrono::milliseconds(250);
    detail::ChunkDelivery delivery(std::move(sender), started, mc::Resampler(c.rate, c.channels), c.format, mc::Channel::Others);
    delivery.deliver(c.bytes.data(), c.bytes.size());
    std::optional<mc::AudioChunk> chunk;
    const auto status = receiver.receive_for(std::chrono::milliseconds(1), chunk);
    if (c.expected.empty()) {
      EXPECT_EQ(status, mc::ReceiveStatus::TimedOut);
      continue;
    }
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->channel, mc::Channel::Others);
    EXPECT_GE(chunk->timestamp_ms, 250u);
    EXPECT_LT(chunk->timestamp_ms, 5000u);
    ASSERT_EQ(chunk->samples.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(chunk->samples[i], c.expected[i]);
  }
}

// A block arrives once its last sample was taken: its stamp is when its first one was, so both
// channels and the segmenter read the same instant from it.
TEST(ChunkDelivery, StampsTheBlocksFirstSample) {
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  const auto started = mc::CaptureClock::now() - std::chrono::milliseconds(1000);
  detail::ChunkDelivery delivery(std::move(sender), started, mc::Resampler(16000, 1), detail::SampleFormat::F32,
                                 mc::Channel::Me);
  const std::vector<float> block(4800, 0.1f);  // 300 ms
  delivery.deliver(block.data(), block.size() * sizeof(float));
  std::optional<mc::AudioChunk> chunk;
  ASSERT_EQ(receiver.receive_for(std::chrono::milliseconds(1), chunk), mc::ReceiveStatus::Item);
  EXPECT_GE(chunk->timestamp_ms, 700u);
  EXPECT_LT(chunk->timestamp_ms, 1000u);
}

// Once the capture's ingest has gone, the audio thread's blocks are dropped without a word: a line
// per block would flood the log at a hundred lines a second.
TEST(ChunkDelivery, ClosedQueueDiscardsSilently) {
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  receiver.reset();
  detail::ChunkDelivery delivery(std::move(sender), mc::CaptureClock::now(), mc::Resampler(16000, 1),
                                 detail::SampleFormat::F32, mc::Channel::Me);
  const std::vector<float> block(160, 0.1f);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) delivery.deliver(block.data(), block.size() * sizeof(float));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Blocks of 20 ms on the capture's time line, as a server delivers them around a stall.
TEST(LostAudioWatch, ANewTimeLineOnlyWhereAudioWasLost) {
  struct Block {
    double arrival_ms;
    double length_ms;
  };
  // Paced blocks from `from_ms` for `count` blocks, each arriving `late_ms` after its audio.
  const auto paced = [](double from_ms, int count, double late_ms = 5, double length_ms = 20) {
    std::vector<Block> blocks;
    for (int i = 0; i < count; ++i) blocks.push_back({from_ms + length_ms * (i + 1) + late_ms, length_ms});
    return blocks;
  };
  const auto joined = [](std::vector<std::vector<Block>> parts) {
    std::vector<Block> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // 20 s of audio held back, then delivered at once in 100 ms blocks.
  std::vector<Block> backlog;
  for (int i = 0; i < 200; ++i) backlog.push_back({22005, 100});
  const struct {
    const char* name;
    std::vector<Block> blocks;
    int lost_before;     // the block that starts a new time line; -1: none
    double new_line_ms;  // where it starts
  } cases[] = {
      {"a steady stream", paced(0, 500), -1, 0},
      {"a wake-up 800 ms late on a loaded machine", joined({paced(0, 100), std::vector<Block>(40, {2805, 20}), paced(2800, 100)}), -1, 0},
      {"a 20 s stall whose audio was held back and caught up", joined({paced(0, 100), backlog, paced(22000, 100)}), -1, 0},
      {"a 20 s stall whose audio was lost", joined({paced(0, 100), paced(22000, 100)}), 100, 22005},
      {"a 300 ms stall whose audio was lost", joined({paced(0, 100), paced(2300, 100)}), 100, 2305},
      // Such blocks never fit a pace window of their own: the verdict once never came.
      {"a 2 s loss followed by 200 ms blocks", joined({paced(0, 100), paced(4000, 20, 5, 200)}), 100, 4005},
      {"a 2 s loss followed by 500 ms blocks", joined({paced(0, 100), paced(4000, 10, 5, 500)}), 100, 4005},
      {"a 2 s hold-up caught up in 500 ms blocks", joined({paced(0, 100), std::vector<Block>(4, {4005, 500}),
                                                          paced(4000, 10, 5, 500)}), -1, 0},
      // 15 s came back: the 5 s lost lie before them.
      {"a stall whose audio came back only in part", joined({paced(0, 100), {backlog.begin(), backlog.begin() + 150}, paced(22000, 100)}), 100, 7005},
      {"a 20 s stall caught up at twice the pace", joined({paced(0, 100), [] {
         std::vector<Block> blocks;
         for (int i = 0; i < 2000; ++i) blocks.push_back({22005 + 10.0 * i, 20});
         return blocks;
       }(), paced(42000, 100)}), -1, 0},
      {"a device slower than the machine by 0.1 %", [] {
         std::vector<Block> blocks;
         for (int i = 0; i < 200000; ++i) blocks.push_back({20.02 * (i + 1) + 5, 20});
         return blocks;
       }(), -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::LostAudioWatch watch;
    int lost_before = -1;
    double new_line_ms = 0;
    std::size_t held_from = 0;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      const auto verdict = watch.arrive(c.blocks[i].arrival_ms, c.blocks[i].length_ms);
      if (!verdict.decided) continue;
      if (verdict.new_line_ms) {
        EXPECT_EQ(lost_before, -1) << "once, at " << held_from;
        lost_before = static_cast<int>(held_from);
        new_line_ms = *verdict.new_line_ms;
      }
      held_from = i + 1;
    }
    EXPECT_EQ(held_from, c.blocks.size()) << "every block decided";
    EXPECT_EQ(lost_before, c.lost_before);
    EXPECT_NEAR(new_line_ms, c.new_line_ms, 1.0);
  }
}

// Speech through a stall: 4 s arrive on time, the next 2.5 s are lost, the 1.5 s after them were
// held back and come at once when the server answers again, then the rest on time. Every segment
// lies on its side of the gap at its true time. (The watch once judged the loss 300 ms after the
// stall: the held-back speech and what followed were counted on from 4 s, and a segment covered
// the lost audio.)
TEST(ChunkDelivery, SpeechAfterAStallLiesWhereItWasSpoken) {
  const auto speech = fixtures::read_wav(fixtures::shared_dir() / "audio" / "jfk.wav");
  ASSERT_EQ(speech.rate, 16000u);
  constexpr std::uint64_t kLostFromMs = 4000, kLostUntilMs = 6500, kHeldUntilMs = 8000;
  const std::uint64_t end_ms = speech.samples.size() / 16;
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  const auto started = mc::CaptureClock::now();
  {
    detail::ChunkDelivery delivery(std::move(sender), started, mc::Resampler(16000, 1), detail::SampleFormat::F32,
                                   mc::Channel::Others);
    for (std::uint64_t at_ms = 0; at_ms + 20 <= end_ms; at_ms += 20) {
      if (at_ms >= kLostFromMs && at_ms < kLostUntilMs) continue;
      const std::uint64_t arrival_ms = std::max(at_ms + 20, at_ms < kHeldUntilMs && at_ms >= kLostUntilMs ? kHeldUntilMs : 0) + 5;
      delivery.deliver(speech.samples.data() + at_ms * 16, 320 * sizeof(float), started + std::chrono::milliseconds(arrival_ms));
    }
  }
  auto detector = mc::SileroDetector::load(fixtures::silero_model());
  ASSERT_TRUE(detector.has_value()) << detector.error().to_string();
  detail::WindowedSegmenter segmenter(std::move(*detector), detail::ContextParams{});
  std::vector<detail::WindowedSegment> segments;
  std::optional<mc::AudioChunk> chunk;
  while (receiver.receive_for(std::chrono::milliseconds(0), chunk) == mc::ReceiveStatus::Item)
    for (auto& segment : segmenter.push(chunk->timestamp_ms, chunk->samples, chunk->resumed)) segments.push_back(std::move(segment));
  for (auto& segment : segmenter.flush()) segments.push_back(std::move(segment));

  ASSERT_GE(segments.size(), 2u);
  bool after_the_gap = false;
  for (const auto& segment : segments) {
    SCOPED_TRACE(testing::Message() << segment.start_ms << "-" << segment.end_ms << " ms");
    // Stamps carry the 5 ms the blocks arrive late.
    EXPECT_TRUE(segment.end_ms <= kLostFromMs + 10 || segment.start_ms + 10 >= kLostUntilMs) << "covers the lost audio";
    after_the_gap = after_the_gap || (segment.start_ms < kHeldUntilMs && segment.start_ms + 10 >= kLostUntilMs);
  }
  EXPECT_TRUE(after_the_gap) << "the held-back speech has a segment of its own";
}
