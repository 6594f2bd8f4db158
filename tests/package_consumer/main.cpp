#include <meeting_capture/meeting_capture.h>

#include <cstdio>

int main() {
  meeting_capture::Resampler resampler(48000, 2);
  const float block[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const auto out = resampler.process(block);
  const bool ok = out.size() == 1 && !meeting_capture::should_emit_transcript("Danke.");
  std::puts(meeting_capture::CaptureError::not_running().to_string().c_str());
  return ok ? 0 : 1;
}
