/*
 * Builds capture parameters whose providers number their calls instead of recognizing speech, and
 * puts small model files where a start looks for them. A test plays audio into `sources`, and the
 * text that comes back tells it which call of a provider produced a segment.
 */
#include "scripted_capture.h"

#include "test_models.h"
#include "whole_text.h"

namespace fixtures {

namespace mc = meeting_capture;

meeting_capture::CaptureParams scripted_capture_params(std::shared_ptr<ManualSources> sources,
                                                       std::optional<std::shared_future<void>> gate) {
  mc::CaptureParams params;
  params.sources = std::move(sources);
  whole_text_calls(params);
  params.transcriber = mc::Transcriber::Whisper;  // the providers are scripted: the small model will do
  // `gate` is captured by value, so the factory may outlive this call. Each provider it makes has
  // its own `count_` and starts again at "Satz 1".
  params.create_provider = [gate](const mc::TranscriptionModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    class Numbered final : public mc::TranscriptionProvider {
     public:
      explicit Numbered(std::optional<std::shared_future<void>> gate) : gate_(std::move(gate)) {}
      mc::Result<mc::Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view>) override {
        // Once the shared future is ready, later waits return at once, so fulfilling it a single
        // time releases every provider.
        if (gate_) gate_->wait();
        return whole_text("Satz " + std::to_string(++count_), samples);
      }

     private:
      std::optional<std::shared_future<void>> gate_;
      int count_ = 0;
    };
    return std::make_unique<Numbered>(gate);
  };
  return params;
}

void install_test_models(const std::filesystem::path& data_dir) {
  const auto models = data_dir / "models";
  std::filesystem::create_directories(models);
  // The tiny models take the names of the large ones, and overwriting lets a test install into a
  // directory that already has them.
  std::filesystem::copy_file(tiny_whisper_model(), models / "ggml-large-v3-turbo-q5_0.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(tiny_parakeet_model(), models / "ggml-parakeet-tdt-0.6b-v3-q8_0.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(silero_model(), models / "ggml-silero-v6.2.0.bin",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace fixtures
