// The models a capture cannot start transcribing without, each with the variables that point its
// download elsewhere: the tests that serve one slowly over loopback take their cases from here.
#pragma once

#include <ostream>

namespace fixtures {

struct DownloadedModel {
  const char* name;
  const char* test_name;  // in a test case's name
  const char* url_variable;
  const char* digest_variable;
  const char* file;
};

inline constexpr DownloadedModel kDownloadedModels[] = {
    {"voice detector", "VoiceDetector", "BREVORA_VAD_MODEL_URL", "BREVORA_VAD_MODEL_SHA256", "ggml-silero-v6.2.0.bin"},
    {"transcription model", "TranscriptionModel", "BREVORA_WHISPER_MODEL_URL", "BREVORA_WHISPER_MODEL_SHA256",
     "ggml-large-v3-turbo-q5_0.bin"},
};

inline void PrintTo(const DownloadedModel& model, std::ostream* out) { *out << model.name; }

}  // namespace fixtures
