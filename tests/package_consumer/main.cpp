#include <meeting_capture/meeting_capture.h>

#include <cstdio>
#include <vector>

// argv[1]: a Whisper or a Parakeet model, which the installed engine must load and transcribe
// with (its ggml modules found where the install put them).
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  meeting_capture::Resampler resampler(48000, 2);
  const float block[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const auto out = resampler.process(block);
  const bool ok = out.size() == 1 && !meeting_capture::should_emit_transcript("Danke.");
  std::puts(meeting_capture::CaptureError::not_running().to_string().c_str());

  auto model = meeting_capture::load_transcription_model(argv[1], meeting_capture::Transcriber::Automatic);
  if (!model) return std::fprintf(stderr, "%s\n", model.error().to_string().c_str()), 1;
  auto provider = (*model)->make_provider(2);
  if (!provider) return std::fprintf(stderr, "%s\n", provider.error().to_string().c_str()), 1;
  const auto pieces = (*provider)->transcribe(std::vector<float>(16000, 0.0f), "de");
  if (!pieces) return std::fprintf(stderr, "%s\n", pieces.error().to_string().c_str()), 1;
  return ok ? 0 : 1;
}
