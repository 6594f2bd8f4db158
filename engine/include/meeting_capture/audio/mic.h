// The microphone source: the audio server's default input, as 16 kHz mono chunks on channel Me.
#pragma once

#include <memory>

#include "meeting_capture/types.h"

namespace meeting_capture {

namespace detail {
class PulseSource;
}

// A running microphone stream. Releasing it stops the callbacks and releases the queue sender;
// no chunk is sent afterwards.
class MicStream {
 public:
  explicit MicStream(std::unique_ptr<detail::PulseSource> source);
  MicStream(MicStream&&) noexcept;
  MicStream& operator=(MicStream&&) noexcept;
  ~MicStream();

 private:
  std::unique_ptr<detail::PulseSource> source_;
};

// Opens the default input in its own format (32-bit float, 16-bit signed or unsigned) and sends
// one chunk per delivered block. A default source that monitors an output is no microphone.
// Follows the input through the capture: a new default input, an input that vanished (the
// channel waits until there is one again), a restarted audio server; the first chunk from each
// new stream is marked `resumed`.
Result<MicStream> start_mic_capture(AudioSender sender, CaptureClock::time_point started_at);

// Sample conversions of the accepted input formats.
float convert_i16(std::int16_t sample);
float convert_u16(std::uint16_t sample);

}  // namespace meeting_capture
