// The system-audio source: what the computer plays (the monitor of the default output), as
// 16 kHz mono chunks on channel Others. The stream shows as "Brevora Meeting Capture". It moves
// to whatever output becomes the default during the capture, and across a restart of the audio
// server; the first chunk from each new stream is marked `resumed`.
#pragma once

#include <memory>

#include "meeting_capture/types.h"

namespace meeting_capture {

namespace detail {
class PulseSource;
}

class SystemCaptureHandle {
 public:
  explicit SystemCaptureHandle(std::unique_ptr<detail::PulseSource> source);
  SystemCaptureHandle(SystemCaptureHandle&&) noexcept;
  SystemCaptureHandle& operator=(SystemCaptureHandle&&) noexcept;
  // Tears down silently.
  ~SystemCaptureHandle();

  // Tears everything down; a failure of the first stop step is reported as "device stop: ...",
  // the teardown completes regardless. No chunk is sent afterwards.
  Result<void> stop() &&;

 private:
  std::unique_ptr<detail::PulseSource> source_;
};

Result<SystemCaptureHandle> start_system_capture(AudioSender sender, CaptureClock::time_point started_at);

inline constexpr const char* kSystemCaptureStreamName = "Brevora Meeting Capture";

}  // namespace meeting_capture
