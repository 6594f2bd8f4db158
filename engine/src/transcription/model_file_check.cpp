#include "model_file_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <span>

#include <ggml.h>

namespace meeting_capture::detail {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    size_ = in_.good() ? static_cast<std::uint64_t>(in_.tellg()) : 0;
    in_.seekg(0);
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t remaining() { return ok() ? size_ - static_cast<std::uint64_t>(in_.tellg()) : 0; }

  template <typename T>
  bool read(T& value) {
    if (remaining() < sizeof value) return false;
    in_.read(reinterpret_cast<char*>(&value), sizeof value);
    return ok();
  }
  bool skip(std::uint64_t bytes) {
    if (remaining() < bytes) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return ok();
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// `min_dims`: Silero files store a scalar (its final bias) with no dimensions.
bool skip_tensor(Reader& r, std::int32_t min_dims) {
  std::int32_t n_dims = 0, name_length = 0, type = 0;
  if (!r.read(n_dims) || !r.read(name_length) || !r.read(type)) return false;
  if (n_dims < min_dims || n_dims > 4 || name_length < 1 || type < 0 || type >= GGML_TYPE_COUNT) return false;
  std::array<std::int64_t, 4> ne = {1, 1, 1, 1};
  for (std::int32_t i = 0; i < n_dims; ++i) {
    std::int32_t n = 0;
    if (!r.read(n) || n < 1) return false;
    ne[static_cast<std::size_t>(i)] = n;
  }
  const auto ggml_kind = static_cast<ggml_type>(type);
  if (ggml_blck_size(ggml_kind) <= 0 || ne[0] % ggml_blck_size(ggml_kind) != 0) return false;
  const std::uint64_t bytes = ggml_row_size(ggml_kind, ne[0]) * static_cast<std::uint64_t>(ne[1] * ne[2] * ne[3]);
  return r.skip(static_cast<std::uint64_t>(name_length)) && r.skip(bytes);
}

// Reads sizes, each at least 1 and at most kMaxDimension.
constexpr std::int32_t kMaxDimension = 1 << 16;
bool read_dimensions(Reader& r, std::span<std::int64_t> out) {
  for (auto& value : out) {
    std::int32_t n = 0;
    if (!r.read(n) || n < 1 || n > kMaxDimension) return false;
    value = n;
  }
  return true;
}

// Whether ggml knows the weight type a header names; it aborts on any other.
bool known_weight_type(std::int32_t ftype) {
  if (ftype < 0) return false;
  switch (static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) {
    case GGML_FTYPE_ALL_F32: case GGML_FTYPE_MOSTLY_F16: case GGML_FTYPE_MOSTLY_BF16: case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1: case GGML_FTYPE_MOSTLY_Q1_0: case GGML_FTYPE_MOSTLY_Q5_0: case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q8_0: case GGML_FTYPE_MOSTLY_MXFP4: case GGML_FTYPE_MOSTLY_NVFP4: case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K: case GGML_FTYPE_MOSTLY_Q4_K: case GGML_FTYPE_MOSTLY_Q5_K: case GGML_FTYPE_MOSTLY_Q6_K:
    case GGML_FTYPE_MOSTLY_IQ2_XXS: case GGML_FTYPE_MOSTLY_IQ2_XS: case GGML_FTYPE_MOSTLY_IQ3_XXS:
    case GGML_FTYPE_MOSTLY_IQ1_S: case GGML_FTYPE_MOSTLY_IQ1_M: case GGML_FTYPE_MOSTLY_IQ4_NL: case GGML_FTYPE_MOSTLY_IQ4_XS:
    case GGML_FTYPE_MOSTLY_IQ3_S: case GGML_FTYPE_MOSTLY_IQ2_S:
      return true;
    default:
      return false;
  }
}

// Header counts: each at least 1 and at most kMaxDimension.
bool within_dimensions(std::span<const std::int32_t> counts) {
  return std::ranges::all_of(counts, [](std::int32_t n) { return n >= 1 && n <= kMaxDimension; });
}

// The least a stack of `layers` layers of `state`-wide square weights takes in a file: each layer
// holds well over one such matrix, at half a byte or more per weight.
std::uint64_t square_weights(std::int32_t layers, std::int32_t state) {
  return static_cast<std::uint64_t>(layers) * static_cast<std::uint64_t>(state) * static_cast<std::uint64_t>(state) / 2;
}

// The magic, then the header's counts.
template <std::size_t N>
bool read_header(Reader& r, std::array<std::int32_t, N>& counts) {
  std::uint32_t magic = 0;
  if (!r.read(magic) || magic != GGML_FILE_MAGIC) return false;
  return std::ranges::all_of(counts, [&](std::int32_t& value) { return r.read(value); });
}

// Whether the weights a header promises, at least `least_bytes`, can be in the rest of the file:
// the loader allocates for them before it reads any.
bool weights_fit(Reader& r, std::uint64_t least_bytes) { return least_bytes <= r.remaining(); }

// Tensors up to the end of the file; at least one.
bool complete_tensors(Reader& r, std::int32_t min_dims) {
  int tensors = 0;
  while (r.remaining() > 0) {
    if (!skip_tensor(r, min_dims)) return false;
    ++tensors;
  }
  return tensors > 0 && r.ok();
}

// `count` tokens, each its length and its bytes.
bool skip_vocabulary(Reader& r, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    if (!r.read(length) || !r.skip(length)) return false;
  }
  return true;
}

}  // namespace

bool is_complete_whisper_model_file(const std::string& path) {
  Reader r(path);
  // n_vocab, audio context, state, heads, layers, text context, state, heads, layers, mels, ftype.
  std::array<std::int32_t, 11> h{};
  if (!read_header(r, h)) return false;
  const std::int32_t n_vocab = h[0], audio_state = h[2], audio_head = h[3], audio_layers = h[4];
  const std::int32_t text_state = h[6], text_head = h[7], text_layers = h[8], n_mels = h[9], ftype = h[10];
  // whisper.cpp numbers its special tokens from the text tokens on and indexes the logits with
  // them: the smallest vocabulary it works with is the English-only models' 51864.
  constexpr std::int32_t kMinWhisperVocabulary = 51864;
  if (n_vocab < kMinWhisperVocabulary || !known_weight_type(ftype) || !within_dimensions(std::span(h).first(10)) ||
      audio_state % audio_head != 0 || text_state % text_head != 0)
    return false;

  // Whisper's filters always span 201 FFT bins; a Parakeet file has other numbers here.
  constexpr std::int32_t kWhisperFftBins = 201;
  std::int32_t filter_mels = 0, n_fft = 0;
  if (!r.read(filter_mels) || !r.read(n_fft) || filter_mels != n_mels || n_fft != kWhisperFftBins) return false;
  if (!r.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) return false;

  std::int32_t tokens = 0;
  if (!r.read(tokens) || tokens < 0 || !skip_vocabulary(r, tokens)) return false;
  return weights_fit(r, square_weights(audio_layers, audio_state) + square_weights(text_layers, text_state) +
                            static_cast<std::uint64_t>(n_vocab) * static_cast<std::uint64_t>(text_state) / 2) &&
         complete_tensors(r, 1);
}

bool is_complete_parakeet_model_file(const std::string& path) {
  Reader r(path);
  // n_vocab, audio context, state, heads, layers, mels, ftype, n_fft, subsampling, its channels,
  // conv kernel, predictor size and layers, durations, tokens per frame.
  std::array<std::int32_t, 15> h{};
  if (!read_header(r, h)) return false;
  const std::int32_t n_vocab = h[0], audio_ctx = h[1], state = h[2], heads = h[3], layers = h[4], n_mels = h[5];
  const std::int32_t ftype = h[6], n_fft = h[7], subsampling = h[8], kernel = h[10], predictor = h[11];
  const std::int32_t n_durations = h[13];
  // A state holds logits for every token of every frame of its context: at most 512 MB of them.
  constexpr std::uint64_t kMaxLogits = std::uint64_t{1} << 27;
  if (!known_weight_type(ftype) || n_fft < 2 || n_durations > 64 || !within_dimensions(std::span(h).first(6)) ||
      !within_dimensions(std::span(h).subspan(7)) || state % heads != 0 ||
      // The subsampling divides the mel bands and the frames; its convolutions halve them.
      (subsampling & (subsampling - 1)) != 0 || subsampling > n_mels || kernel % 2 == 0 ||
      static_cast<std::uint64_t>(n_vocab) * static_cast<std::uint64_t>(audio_ctx) > kMaxLogits)
    return false;

  std::int32_t filter_mels = 0, bins = 0;
  if (!r.read(filter_mels) || !r.read(bins) || filter_mels != n_mels || bins != n_fft / 2 + 1) return false;
  if (!r.skip(static_cast<std::uint64_t>(filter_mels) * static_cast<std::uint64_t>(bins) * sizeof(float))) return false;
  std::int32_t window = 0;
  if (!r.read(window) || window < 1 || window > n_fft || !r.skip(static_cast<std::uint64_t>(window) * sizeof(float)))
    return false;
  if (!r.skip(static_cast<std::uint64_t>(n_durations) * sizeof(std::uint32_t))) return false;

  std::int32_t tokens = 0;
  if (!r.read(tokens) || tokens != n_vocab || !skip_vocabulary(r, tokens)) return false;
  return weights_fit(r, square_weights(layers, state) +
                            static_cast<std::uint64_t>(n_vocab) * static_cast<std::uint64_t>(predictor) / 2) &&
         // The converter keeps each batch norm's step count, a scalar of no dimensions.
         complete_tensors(r, 0);
}

bool is_complete_silero_model_file(const std::string& path) {
  Reader r(path);
  std::uint32_t magic = 0;
  if (!r.read(magic) || magic != GGML_FILE_MAGIC) return false;
  std::int32_t type_length = 0;
  if (!r.read(type_length) || type_length < 0 || !r.skip(static_cast<std::uint64_t>(type_length))) return false;
  // Version (three numbers), window and context sizes.
  if (!r.skip(5 * sizeof(std::int32_t))) return false;

  // whisper.cpp builds exactly four encoder layers, whatever the count says.
  constexpr std::int32_t kEncoderLayers = 4;
  std::int32_t layers = 0;
  if (!r.read(layers) || layers != kEncoderLayers) return false;
  std::uint64_t weight_bytes = 256 * 258 * 2;  // the fixed STFT basis, F16
  for (std::int32_t i = 0; i < layers; ++i) {
    std::array<std::int64_t, 3> layer{};  // in, out, kernel
    if (!read_dimensions(r, layer)) return false;
    weight_bytes += static_cast<std::uint64_t>(layer[2] * layer[0] * layer[1] * 2 + layer[1] * 4);
  }
  std::array<std::int64_t, 4> sizes{};  // LSTM input, LSTM hidden, final conv in and out
  if (!read_dimensions(r, sizes)) return false;
  const auto hidden = static_cast<std::uint64_t>(sizes[1]);
  weight_bytes += 2 * (hidden * 4 * hidden * 4 + 4 * hidden * 4) + static_cast<std::uint64_t>(sizes[2]) * 2 + 4;
  // The tensors these sizes make must be in the file; else whisper.cpp allocates for them in vain.
  if (weight_bytes > r.remaining()) return false;
  return complete_tensors(r, 0);
}

}  // namespace meeting_capture::detail
