#include "scripted_capture.h"

#include "test_models.h"

namespace fixtures {

namespace mc = meeting_capture;

meeting_capture::CaptureParams scripted_capture_params(std::shared_ptr<ManualSources> sources) {
  mc::CaptureParams params;
  params.sources = std::move(sources);
  params.create_provider = [](const mc::WhisperModel&, mc::Channel) -> mc::Result<std::unique_ptr<mc::TranscriptionProvider>> {
    class Numbered final : public mc::TranscriptionProvider {
     public:
      mc::Result<std::string> transcribe(std::span<const float>, std::optional<std::string_view>) override {
        return "Satz " + std::to_string(++count_);
      }

     private:
      int count_ = 0;
    };
    return std::make_unique<Numbered>();
  };
  return params;
}

void install_test_models(const std::filesystem::path& data_dir) {
  const auto models = data_dir / "models";
  std::filesystem::create_directories(models);
  std::filesystem::copy_file(tiny_whisper_model(), models / "ggml-large-v3-turbo-q5_0.bin",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(silero_model(), models / "ggml-silero-v6.2.0.bin",
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace fixtures
