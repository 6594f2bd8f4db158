// The sample handling both sources share: convert a delivered block to float, time-stamp it,
// resample it and send it as one chunk. It lives as long as the source, across its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lost_audio_watch.h"
#include "meeting_capture/resample.h"
#include "meeting_capture/types.h"

namespace meeting_capture::detail {

enum class SampleFormat { F32, I16, U16 };

class ChunkDelivery {
 public:
  ChunkDelivery(AudioSender sender, CaptureClock::time_point started_at, Resampler resampler, SampleFormat format,
                Channel channel);
  // Blocks still held (the source closes during a break) are handed on as they are.
  ~ChunkDelivery();

  // One block of interleaved samples as the device delivered it. Runs on the audio thread.
  void deliver(const void* data, std::size_t bytes) { deliver(data, bytes, CaptureClock::now()); }
  // The same, arrived at `arrival`.
  void deliver(const void* data, std::size_t bytes, CaptureClock::time_point arrival);

  // The source now records another device, or the same one after a break: samples come in this
  // format, and the next chunk is marked as not continuing the one before.
  void reopen(Resampler resampler, SampleFormat format);

 private:
  AudioSender sender_;
  CaptureClock::time_point started_at_;
  Resampler resampler_;
  SampleFormat format_;
  Channel channel_;
  void hand_on_held();

  bool resumed_ = false;
  std::uint64_t last_stamp_ms_ = 0;  // of the last block arrived
  std::uint64_t sent_stamp_ms_ = 0;  // of the last chunk handed on
  LostAudioWatch lost_audio_;
  std::vector<AudioChunk> held_;  // since a break the watch has not judged yet
};

}  // namespace meeting_capture::detail
