// Model provisioning: download on first use, SHA-256 verification while the bytes arrive,
// progress reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "meeting_capture/transcriber.h"
#include "meeting_capture/types.h"

namespace meeting_capture {

struct ModelSpec {
  std::string name;       // carried by progress events
  std::string url;        // where the file is downloaded from
  std::string file_name;  // name in the target directory
  std::optional<std::string> sha256;  // 64 lower-case hex digits; absent accepts any body
};

// The Whisper model, the Parakeet model and the voice detector's model. Built in; the address and
// the digest can be overridden for development and tests through the environment (see the README).
ModelSpec whisper_model_spec();
ModelSpec parakeet_model_spec();
ModelSpec vad_model_spec();
// The speaker network (ONNX) that labels who speaks on "others".
ModelSpec speaker_model_spec();

struct DownloadProgress {
  struct AlreadyPresent {};
  struct Started {
    std::optional<std::uint64_t> total_bytes;
  };
  struct Progress {
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
  };
  struct Verifying {};
  struct Done {
    std::string sha256;
  };

  std::variant<AlreadyPresent, Started, Progress, Verifying, Done> value;
};

using ProgressCallback = std::function<void(DownloadProgress)>;

struct DownloadOptions {
  // A transfer that delivers no byte for this long fails as a read failure.
  std::chrono::seconds stall_timeout{60};
  // Extra CA bundle to trust (PEM); empty uses the system's.
  std::filesystem::path ca_file;
};

// Makes sure `spec`'s file lies in `directory`, downloading and verifying it if needed. Blocking;
// the callback runs on the calling thread. Returns the file's full path.
Result<std::filesystem::path> ensure_model_downloaded(const ModelSpec& spec, const std::filesystem::path& directory,
                                                      const ProgressCallback& on_progress,
                                                      const DownloadOptions& options = {});

struct CaptureModelPaths {
  std::filesystem::path transcription;  // the Whisper or the Parakeet model
  std::filesystem::path vad;
};

// The model file a transcriber needs: Whisper's or Parakeet's (Automatic is resolved first).
ModelSpec transcription_model_spec(Transcriber transcriber);

// Provisions what a capture with `transcriber` (Whisper or Parakeet) needs, in the only sensible
// order: the small voice detector model first, silently, then the transcriber's model with its
// reports. Only that transcriber's model is downloaded.
Result<CaptureModelPaths> ensure_capture_models(const std::filesystem::path& directory, Transcriber transcriber,
                                                const ProgressCallback& on_model_progress,
                                                const DownloadOptions& options = {});

// Every byte as two lower-case hex digits.
std::string to_hex(std::span<const std::uint8_t> bytes);

// A path for messages: in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_path(const std::filesystem::path& path);

}  // namespace meeting_capture
