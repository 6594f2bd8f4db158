/*
 * Writes a Parakeet model file that has the right structure but random weights: hyperparameters,
 * mel filters, window, durations and vocabulary, then the encoder, prediction and joint tensors.
 * The sections follow one another without an index, so their order is part of the format.
 * ParakeetDimensions sets the sizes, and the constants below are shared by the tiny and the full
 * model. Only the joint network's last bias is chosen by hand, to make decoding predictable.
 */
#include "parakeet_test_model.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "model_writer.h"

namespace test_model {
namespace {

constexpr std::int32_t kMels = 128;
constexpr std::int32_t kFft = 512;
constexpr std::int32_t kWindow = 400;
constexpr std::int32_t kSubsampling = 8;
constexpr std::int32_t kConvKernel = 9;
constexpr std::int32_t kMaxTokensPerFrame = 10;
// Ascending order matters: write_parakeet favours the last entry as the longest duration.
constexpr std::uint32_t kDurations[] = {0, 1, 2, 3, 4};
constexpr std::int32_t kDurationCount = static_cast<std::int32_t>(std::size(kDurations));

using Fill = ModelWriter::Fill;

// SentencePiece pieces: "<unk>", then words ("▁" marks a word's start), word parts and a few
// punctuation marks.
// The token the joint network favours: a word of its own, so that every token the decoder emits
// is one word with its own time, as in speech.
constexpr std::int32_t kWordToken = 4;

// Writes n_vocab pieces, each as a byte count and its bytes. The blank gets no piece here, though
// the embedding and the joint output both reserve a place for it.
void vocabulary(ModelWriter& w, std::int32_t n_vocab) {
  w.value<std::int32_t>(n_vocab);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  static const char* const kPunctuation[] = {".", ",", "?"};
  for (std::int32_t id = 0; id < n_vocab; ++id) {
    std::string piece;
    if (id == 0) {
      piece = "<unk>";
    } else if (id <= 3) {
      // Ids 1, 2 and 3 become ".", "," and "?", which leaves 4, kWordToken, as the first word.
      piece = kPunctuation[id - 1];
    } else {
      // The random draw comes first in the condition, so forcing the mark on kWordToken does not
      // shift the numbers drawn after it.
      if (w.random().uniform() < 0.6f || id == kWordToken) piece = "\xe2\x96\x81";
      // uniform() stays below 1, so this gives 1 to 6 letters.
      const int length = 1 + static_cast<int>(w.random().uniform() * 6.0f);
      for (int i = 0; i < length; ++i) piece += kLetters[w.random().next() % 26];
      if (id % 97 == 0) piece += "\xc3\xa4";  // ä
    }
    // Counted in bytes, not characters: the word mark takes 3 and "ä" takes 2, so a marked piece
    // of four letters has size 7.
    w.value<std::uint32_t>(static_cast<std::uint32_t>(piece.size()));
    w.raw(piece.data(), piece.size());
  }
}

std::string layer(int i, const char* rest) { return "encoder.layers." + std::to_string(i) + "." + rest; }

// Scale one and offset zero leave the normalised values as they are.
void norm(ModelWriter& w, const std::string& prefix, std::int32_t size) {
  w.tensor(prefix + ".weight", GGML_TYPE_F32, {size}, Fill::Ones);
  w.tensor(prefix + ".bias", GGML_TYPE_F32, {size}, Fill::Zeros);
}

}  // namespace

ParakeetDimensions parakeet_tiny() { return ParakeetDimensions{}; }

ParakeetDimensions parakeet_v3() {
  return ParakeetDimensions{.n_vocab = 8192,
                            .n_audio_ctx = 5000,
                            .n_audio_state = 1024,
                            .n_audio_head = 8,
                            .n_audio_layer = 24,
                            .n_subsampling_channels = 256,
                            .n_pred_dim = 640,
                            .n_pred_layers = 2};
}

// Returns an empty string on success, otherwise the reason. The same dimensions and seed draw the
// same weights.
std::string write_parakeet(const std::filesystem::path& path, const ParakeetDimensions& d, std::uint64_t seed) {
  ModelWriter w(path, seed);
  if (!w.ok()) return "cannot create " + path.string();
  const ggml_type wtype = GGML_TYPE_Q8_0;

  w.value<std::uint32_t>(GGML_FILE_MAGIC);
  for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, kMels,
                         2000 + static_cast<std::int32_t>(GGML_FTYPE_MOSTLY_Q8_0), kFft, kSubsampling,
                         d.n_subsampling_channels, kConvKernel, d.n_pred_dim, d.n_pred_layers, kDurationCount,
                         kMaxTokensPerFrame})
    w.value<std::int32_t>(v);

  // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins, so the filter table holds
  // 128 * 257 = 32896 values.
  constexpr std::int32_t kBins = kFft / 2 + 1;
  w.value<std::int32_t>(kMels);
  w.value<std::int32_t>(kBins);
  for (std::int32_t i = 0; i < kMels * kBins; ++i) w.value<float>(w.random().uniform() * 0.02f);
  w.value<std::int32_t>(kWindow);
  // A periodic Hann window, since it divides by kWindow rather than kWindow - 1: 0 at i = 0 and 1
  // at i = 200.
  for (std::int32_t i = 0; i < kWindow; ++i)
    w.value<float>(0.5f - 0.5f * static_cast<float>(std::cos(2.0 * std::numbers::pi * i / kWindow)));
  for (auto duration : kDurations) w.value<std::uint32_t>(duration);
  vocabulary(w, d.n_vocab);

  const std::int32_t s = d.n_audio_state;
  const std::int32_t c = d.n_subsampling_channels;
  // The subsampling leaves 128 / 8 = 16 mel rows for each channel, flattened into one input: 16 *
  // 256 = 4096 for parakeet_v3.
  w.tensor("encoder.pre_encode.out.weight", wtype, {(kMels / kSubsampling) * c, s});
  w.tensor("encoder.pre_encode.out.bias", GGML_TYPE_F32, {s});
  for (const char* conv : {"0", "2", "3", "5", "6"}) {
    // Convolutions 3 and 6 are 1x1 and mix the channels; the others use 3x3 kernels with one input
    // channel per filter. Dimensions run from the fastest-varying to the slowest, so the number of
    // filters comes last.
    const bool pointwise = conv[0] == '3' || conv[0] == '6';
    const std::string prefix = std::string("encoder.pre_encode.conv.") + conv;
    w.tensor(prefix + ".weight", GGML_TYPE_F32, pointwise ? std::vector{1, 1, c, c} : std::vector{3, 3, 1, c});
    w.tensor(prefix + ".bias", GGML_TYPE_F32, {1, 1, c, 1});
  }
  for (int i = 0; i < d.n_audio_layer; ++i) {
    norm(w, layer(i, "norm_feed_forward1"), s);
    w.tensor(layer(i, "feed_forward1.linear1.weight"), wtype, {s, 4 * s});
    w.tensor(layer(i, "feed_forward1.linear2.weight"), wtype, {4 * s, s});
    norm(w, layer(i, "norm_conv"), s);
    // Twice the width, because the gated linear unit of a Conformer block halves it again before
    // the depthwise convolution.
    w.tensor(layer(i, "conv.pointwise_conv1.weight"), wtype, {s, 2 * s});
    // Kept as F32: a row of 9 values does not fill a Q8_0 block of 32.
    w.tensor(layer(i, "conv.depthwise_conv.weight"), GGML_TYPE_F32, {kConvKernel, s});
    norm(w, layer(i, "conv.batch_norm"), s);
    // Mean 0 and variance 1, so that batch normalisation hardly changes its input.
    w.tensor(layer(i, "conv.batch_norm.running_mean"), GGML_TYPE_F32, {s}, Fill::Zeros);
    w.tensor(layer(i, "conv.batch_norm.running_var"), GGML_TYPE_F32, {s}, Fill::Ones);
    w.scalar(layer(i, "conv.batch_norm.num_batches_tracked"), 0.0f);
    w.tensor(layer(i, "conv.pointwise_conv2.weight"), wtype, {s, s});
    norm(w, layer(i, "norm_self_att"), s);
    // One row per head, so n_audio_head must divide n_audio_state: 1024 / 8 = 128 values for each
    // of 8 heads in parakeet_v3.
    w.tensor(layer(i, "self_attn.pos_bias_u"), GGML_TYPE_F32, {s / d.n_audio_head, d.n_audio_head});
    w.tensor(layer(i, "self_attn.pos_bias_v"), GGML_TYPE_F32, {s / d.n_audio_head, d.n_audio_head});
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      w.tensor(layer(i, (std::string("self_attn.") + m + ".weight").c_str()), wtype, {s, s});
    norm(w, layer(i, "norm_feed_forward2"), s);
    w.tensor(layer(i, "feed_forward2.linear1.weight"), wtype, {s, 4 * s});
    w.tensor(layer(i, "feed_forward2.linear2.weight"), wtype, {4 * s, s});
    norm(w, layer(i, "norm_out"), s);
  }

  const std::int32_t h = d.n_pred_dim;
  // The extra row is for the blank, which has the id n_vocab.
  w.tensor("decoder.prediction.embed.weight", wtype, {h, d.n_vocab + 1});
  for (int i = 0; i < d.n_pred_layers; ++i) {
    const std::string n = std::to_string(i);
    // The factor 4 covers the LSTM's three gates and its cell candidate, stored together in one
    // matrix.
    w.tensor("decoder.prediction.dec_rnn.lstm.weight_ih_l" + n, wtype, {h, 4 * h});
    w.tensor("decoder.prediction.dec_rnn.lstm.weight_hh_l" + n, wtype, {h, 4 * h});
    w.tensor("decoder.prediction.dec_rnn.lstm.bias_h_l" + n, GGML_TYPE_F32, {4 * h});
  }
  w.tensor("joint.pred.weight", wtype, {h, h});
  w.tensor("joint.pred.bias", GGML_TYPE_F32, {h});
  // Projects the encoder output to the prediction network's width, so the two can be added.
  w.tensor("joint.enc.weight", wtype, {s, h});
  w.tensor("joint.enc.bias", GGML_TYPE_F32, {h});
  // Outputs: the vocabulary, the blank, then the durations.
  const std::int32_t outputs = d.n_vocab + 1 + kDurationCount;
  w.tensor("joint.joint_net.2.weight", wtype, {h, outputs});
  // The weights are small, so these biases decide the outcome. With 8192 tokens there are 8192 + 1
  // + 5 = 8198 outputs: the blank at 8192 and the durations at 8193 to 8197, the last one meaning
  // 4 frames. n_vocab must be above kWordToken, or that index would no longer be a token.
  std::vector<float> bias(static_cast<std::size_t>(outputs), 0.0f);
  bias[static_cast<std::size_t>(d.n_vocab)] = -4.0f;      // the blank never wins
  bias[static_cast<std::size_t>(outputs - 1)] = 4.0f;     // the longest duration always does
  bias[static_cast<std::size_t>(kWordToken)] = 4.0f;      // and a whole word, as speech gives
  w.tensor("joint.joint_net.2.bias", bias);
  // One check covers the writes above, since the writer keeps its first failure.
  if (!w.ok()) return "write failed for " + path.string();
  return {};
}

}  // namespace test_model
