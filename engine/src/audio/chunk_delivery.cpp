/*
 * Turns raw blocks from an audio device into time-stamped mono float chunks and sends them on.
 * Each block is converted, resampled and queued in held_, then the LostAudioWatch either releases
 * the queue or keeps it until a gap is judged. Stamps never fall, even across reopen(), which
 * swaps the input format while the time base stays.
 */
#include "chunk_delivery.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "meeting_capture/audio/mic.h"

namespace meeting_capture {

// -32768 comes out slightly below -1 (about -1.00003), while 32767 gives exactly 1.
float convert_i16(std::int16_t sample) { return static_cast<float>(sample) / 32767.0f; }

float convert_u16(std::uint16_t sample) { return (static_cast<float>(sample) - 32767.5f) / 32767.5f; }

namespace detail {
namespace {

template <typename T, typename Convert>
std::vector<float> convert_block(const void* data, std::size_t bytes, Convert convert) {
  // The division drops a trailing partial sample: 7 bytes of 16-bit audio give 3 samples.
  std::vector<float> out(bytes / sizeof(T));
  const auto* in = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < out.size(); ++i) {
    T sample;
    std::memcpy(&sample, in + i * sizeof(T), sizeof(T));  // device buffers need not be aligned
    out[i] = convert(sample);
  }
  return out;
}

}  // namespace

ChunkDelivery::ChunkDelivery(AudioSender sender, CaptureClock::time_point started_at, Resampler resampler,
                             SampleFormat format, Channel channel)
    : sender_(std::move(sender)), started_at_(started_at), resampler_(resampler), format_(format), channel_(channel) {}

ChunkDelivery::~ChunkDelivery() {
  if (!held_.empty()) hand_on_held();
}

void ChunkDelivery::deliver(const void* data, std::size_t bytes, CaptureClock::time_point arrival) {
  std::vector<float> samples;
  switch (format_) {
    case SampleFormat::F32: samples = convert_block<float>(data, bytes, [](float s) { return s; }); break;
    case SampleFormat::I16: samples = convert_block<std::int16_t>(data, bytes, convert_i16); break;
    case SampleFormat::U16: samples = convert_block<std::uint16_t>(data, bytes, convert_u16); break;
  }
  // The block's first sample was taken its length before it arrived.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(arrival - started_at_);
  auto mono = resampler_.process(samples);
  // Leaving before held_ and the watch are touched keeps resumed_ set for the next block that
  // yields samples.
  if (mono.empty()) return;
  // 16 samples make a millisecond, so 320 samples last 20 ms.
  const double length_ms = static_cast<double>(mono.size()) / 16.0;
  // A block that arrived late is followed by one on time: stamps never go back.
  last_stamp_ms_ = std::max(last_stamp_ms_, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                                0, elapsed.count() - static_cast<std::int64_t>(mono.size() / 16))));
  held_.push_back(AudioChunk{std::move(mono), last_stamp_ms_, channel_, std::exchange(resumed_, false)});
  const auto verdict = lost_audio_.arrive(static_cast<double>(elapsed.count()), length_ms);
  if (!verdict.decided) return;
  if (verdict.new_line_ms) {
    // Audio was lost before the break: the first block after it starts a new time line where its
    // audio began.
    auto& first = held_.front();
    first.resumed = true;
    // The lower bound keeps the stamp from falling behind a chunk already sent, the upper one from
    // passing the later held blocks.
    first.timestamp_ms = std::clamp(static_cast<std::uint64_t>(std::max(0.0, *verdict.new_line_ms)), sent_stamp_ms_,
                                    first.timestamp_ms);
  }
  hand_on_held();
}

void ChunkDelivery::hand_on_held() {
  for (auto& chunk : held_) {
    sent_stamp_ms_ = chunk.timestamp_ms;
    sender_.send(std::move(chunk));
  }
  held_.clear();
}

void ChunkDelivery::reopen(Resampler resampler, SampleFormat format) {
  // Blocks from before the break go out first, so resumed_ marks the first new block and the old
  // pace is judged no further.
  hand_on_held();
  resampler_ = resampler;
  format_ = format;
  resumed_ = true;
  lost_audio_.restart();
}

}  // namespace detail
}  // namespace meeting_capture
