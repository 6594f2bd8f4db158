// Sources a test feeds by hand: the capture sees them as its microphone and system output.
#pragma once

#include <atomic>
#include <mutex>
#include <span>

#include "meeting_capture/pipeline.h"

namespace fixtures {

class ManualSources final : public meeting_capture::SourceFactory {
 public:
  meeting_capture::Result<std::unique_ptr<meeting_capture::SourceHandle>> start_mic(
      meeting_capture::AudioSender sender, meeting_capture::CaptureClock::time_point started_at) override;
  meeting_capture::Result<std::unique_ptr<meeting_capture::SourceHandle>> start_system(
      meeting_capture::AudioSender sender, meeting_capture::CaptureClock::time_point started_at) override;

  // Sends `samples` (16 kHz mono) in 10 ms chunks stamped with the time since the capture's
  // start, as a real source would; `paced` keeps to real time.
  void play(meeting_capture::Channel channel, std::span<const float> samples, bool paced = false);

  std::optional<meeting_capture::CaptureError> mic_failure;
  std::optional<meeting_capture::CaptureError> system_failure;
  std::atomic<int> running{0};  // handles alive
  // Time stamp of the first chunk played on each channel.
  std::optional<std::uint64_t> first_timestamp(meeting_capture::Channel channel);

 private:
  class Handle;
  std::mutex mutex_;
  meeting_capture::AudioSender senders_[2];
  meeting_capture::CaptureClock::time_point started_at_{};
  std::optional<std::uint64_t> first_timestamps_[2];
};

}  // namespace fixtures
