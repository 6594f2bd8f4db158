#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/chunk_delivery.h"
#include "meeting_capture/audio/mic.h"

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

TEST(ChunkDelivery, ClosedQueueDiscardsSilently) {
  auto [sender, receiver] = mc::make_queue<mc::AudioChunk>();
  receiver.reset();
  detail::ChunkDelivery delivery(std::move(sender), mc::CaptureClock::now(), mc::Resampler(16000, 1),
                                 detail::SampleFormat::F32, mc::Channel::Me);
  const float block[4] = {0.1f, 0.2f, 0.3f, 0.4f};
  delivery.deliver(block, sizeof block);  // nothing to observe but the absence of a crash
}
