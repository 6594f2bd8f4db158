// Which speech model transcribes a capture: Whisper where a GPU transcribes, Parakeet where the
// CPU does (it encodes exactly the audio it is given, where Whisper pads every call to 30 s).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "meeting_capture/provider.h"
#include "meeting_capture/types.h"

namespace meeting_capture {

enum class Transcriber : std::uint8_t {
  Automatic,  // by the hardware, or by the model file where one is named
  Whisper,
  Parakeet,
};

// "auto", "whisper", "parakeet".
std::string_view transcriber_name(Transcriber transcriber);
std::optional<Transcriber> parse_transcriber(std::string_view name);

// Automatic becomes Whisper where ggml offers a GPU device and Parakeet where transcription would
// run on the CPU; an explicit choice stays.
Transcriber choose_transcriber(Transcriber requested);

// Whisper or Parakeet, told by the file's structure; absent for a file that is neither (missing,
// damaged or of another kind).
std::optional<Transcriber> model_file_kind(const std::filesystem::path& path);

// A loaded speech model, shared by the providers made from it.
class TranscriptionModel {
 public:
  virtual ~TranscriptionModel() = default;
  // "whisper" or "parakeet", for the log.
  virtual std::string_view name() const = 0;
  // A provider with its own inference state over these weights.
  virtual Result<std::unique_ptr<TranscriptionProvider>> make_provider(std::int32_t n_threads) const = 0;
  // Whether segments that wait for the transcriber go into one call. A model that pads every
  // call to a fixed window (Whisper: 30 s) transcribes several for the price of one; a model
  // that encodes exactly the audio given (Parakeet) gains nothing, and transcribing each
  // segment in its own window keeps its text the same whatever the load.
  virtual bool joins_waiting_segments() const = 0;
  // Whether it writes stock phrases where nobody speaks, so that a text of nothing but one is
  // held back. Whisper, trained on subtitled video, writes thanks and subtitle credits over
  // silence and noise; Parakeet writes nothing there, and holding its "Thank you." back only
  // drops real thanks.
  virtual bool writes_stock_phrases() const = 0;
};

// Loads the model file for `transcriber`. With Automatic the file's kind decides; a file of the
// other kind than an explicit choice is refused.
Result<std::shared_ptr<const TranscriptionModel>> load_transcription_model(const std::filesystem::path& path,
                                                                           Transcriber transcriber);

}  // namespace meeting_capture
