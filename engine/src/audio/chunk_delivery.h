// The sample handling both sources share: convert a delivered block to float, time-stamp it,
// resample it and send it as one chunk. It lives as long as the source, across its devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lost_audio_watch.h"
#include "meeting_capture/resample.h"
#include "meeting_capture/types.h"

namespace meeting_capture::detail {

enum class SampleFormat { F32, I16, U16 };

class ChunkDelivery {
 public:
  ChunkDelivery(AudioSender sender, CaptureClock::time_point started_at, Resampler resampler, SampleFormat format,
                Channel channel);

  // One block of interleaved samples as the device delivered it. Runs on the audio thread.
  void deliver(const void* data, std::size_t bytes);

  // The source now records another device, or the same one after a break: samples come in this
  // format, and the next chunk is marked as not continuing the one before.
  void reopen(Resampler resampler, SampleFormat format);

 private:
  AudioSender sender_;
  CaptureClock::time_point started_at_;
  Resampler resampler_;
  SampleFormat format_;
  Channel channel_;
  bool resumed_ = false;
  std::uint64_t last_stamp_ms_ = 0;
  LostAudioWatch lost_audio_;
};

}  // namespace meeting_capture::detail
