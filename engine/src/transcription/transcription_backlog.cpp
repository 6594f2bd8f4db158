/*
 * Keeps count of the audio waiting for a transcriber: admit adds a window's length or refuses it,
 * and done takes it off again.
 */
#include "transcription_backlog.h"

#include <cstdio>
#include <string>

namespace meeting_capture::detail {

bool TranscriptionBacklog::admit(const WindowedSegment& window) {
  // Between this load and the addition, done can only lower the count, so a single admitting
  // thread cannot overshoot the ceiling.
  const auto waiting = waiting_ms_.load();
  if (waiting + audio_ms(window) <= ceiling_ms_) {
    waiting_ms_ += audio_ms(window);
    return true;
  }
  if (given_up_++ == 0)
    std::fprintf(stderr,
                 "[pipeline] %s: %llu s of audio wait for transcription; segments are given up until it catches up\n",
                 std::string(log_name(channel_)).c_str(), static_cast<unsigned long long>(waiting / 1000));
  given_up_ms_ += audio_ms(window);
  return false;
}

void TranscriptionBacklog::report_given_up() const {
  if (given_up_ == 0) return;
  std::fprintf(stderr, "[pipeline] %s: %zu segments (%llu s of audio) were given up: transcription could not keep up\n",
               std::string(log_name(channel_)).c_str(), given_up_, static_cast<unsigned long long>(given_up_ms_ / 1000));
}

// Call once per admitted window, with its audio still in place, or the unsigned count goes wrong.
void TranscriptionBacklog::done(const WindowedSegment& window) { waiting_ms_ -= audio_ms(window); }

}  // namespace meeting_capture::detail
