// Parakeet TDT transcription through whisper.cpp's parakeet API: one shared model, one inference
// state per provider. The model finds the language itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "meeting_capture/provider.h"
#include "meeting_capture/transcriber.h"
#include "meeting_capture/types.h"

namespace meeting_capture {

namespace detail {
struct ParakeetContextHandle;
struct ParakeetStateHandle;
}  // namespace detail

class ParakeetProvider;

// A loaded model, shared by reference count. The weights are released only when no handle and
// no provider made from it remain.
class ParakeetModel final : public TranscriptionModel {
 public:
  static Result<ParakeetModel> load(const std::filesystem::path& path);

  Result<ParakeetProvider> create_provider(std::int32_t n_threads) const;
  Result<std::unique_ptr<TranscriptionProvider>> make_provider(std::int32_t n_threads) const override;
  std::string_view name() const override { return "parakeet"; }
  bool joins_waiting_segments() const override { return false; }
  bool writes_stock_phrases() const override { return false; }

 private:
  explicit ParakeetModel(std::shared_ptr<detail::ParakeetContextHandle> context);
  std::shared_ptr<detail::ParakeetContextHandle> context_;
};

// Used by one thread at a time.
class ParakeetProvider final : public TranscriptionProvider {
 public:
  ParakeetProvider(ParakeetProvider&&) noexcept;
  ParakeetProvider& operator=(ParakeetProvider&&) noexcept;
  ~ParakeetProvider() override;

  // Words timed from the decoder's token times; `language` is not used.
  Result<Transcription> transcribe(std::span<const float> samples, std::optional<std::string_view> language) override;

 private:
  friend class ParakeetModel;
  ParakeetProvider(std::shared_ptr<detail::ParakeetContextHandle> context,
                   std::unique_ptr<detail::ParakeetStateHandle> state, std::int32_t n_threads);

  // Declared before the state so the state is released first.
  std::shared_ptr<detail::ParakeetContextHandle> context_;
  std::unique_ptr<detail::ParakeetStateHandle> state_;
  std::int32_t n_threads_;
};

}  // namespace meeting_capture
