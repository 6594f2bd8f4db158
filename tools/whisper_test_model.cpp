/*
 * Writes a Whisper-shaped model file front to back through one ModelWriter: magic,
 * hyperparameters, mel filterbank, vocabulary, then encoder and decoder tensors. Hardly any of the
 * early fields carry a name, so their order is the format. The tensor helpers share that writer
 * and differ only in the name prefix and width they are given. Filter values and token texts draw
 * from the writer's one random generator, so adding or moving a draw changes what follows for the
 * same seed.
 */
#include "whisper_test_model.h"

#include "model_writer.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <ggml.h>

namespace test_model {
namespace {

using Writer = ModelWriter;

constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kTextTokens = 50257;  // the byte-level BPE part; special tokens are filled in by the loader

std::string layer_name(const char* prefix, int layer, const char* rest) {
  return std::string(prefix) + std::to_string(layer) + rest;
}

// One attention block's weights under `prefix` (e.g. "encoder.blocks.0.attn").
void attention(Writer& w, const std::string& prefix, ggml_type wtype, std::int32_t state) {
  w.tensor(prefix + ".query.weight", wtype, {state, state});
  w.tensor(prefix + ".query.bias", GGML_TYPE_F32, {state});
  // The key projection has no bias tensor, as in Whisper's own architecture; query, value and
  // output each have one.
  w.tensor(prefix + ".key.weight", wtype, {state, state});
  w.tensor(prefix + ".value.weight", wtype, {state, state});
  w.tensor(prefix + ".value.bias", GGML_TYPE_F32, {state});
  w.tensor(prefix + ".out.weight", wtype, {state, state});
  w.tensor(prefix + ".out.bias", GGML_TYPE_F32, {state});
}

// Unit scale and zero shift leave the normalized activations unchanged, so random weights
// elsewhere are not amplified here.
void layer_norm(Writer& w, const std::string& prefix, std::int32_t state) {
  w.tensor(prefix + ".weight", GGML_TYPE_F32, {state}, Writer::Fill::Ones);
  w.tensor(prefix + ".bias", GGML_TYPE_F32, {state}, Writer::Fill::Zeros);
}

void mlp(Writer& w, const std::string& prefix, ggml_type wtype, std::int32_t state) {
  // ggml puts the row length first, so with state 64 this maps 64 inputs to 256 outputs and ".2"
  // maps them back. Index 1 is the activation, which has no weights.
  w.tensor(prefix + ".0.weight", wtype, {state, 4 * state});
  w.tensor(prefix + ".0.bias", GGML_TYPE_F32, {4 * state});
  w.tensor(prefix + ".2.weight", wtype, {4 * state, state});
  w.tensor(prefix + ".2.bias", GGML_TYPE_F32, {state});
}

void vocabulary(Writer& w) {
  w.value<std::int32_t>(kTextTokens);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
  for (std::int32_t id = 0; id < kTextTokens; ++id) {
    std::string token;
    if (id < 256) {
      token.assign(1, static_cast<char>(id));  // lone bytes, as in byte-level BPE: not always valid UTF-8
    } else {
      if (w.random().uniform() < 0.5f) token += ' ';
      // A draw of 0.5 gives 2 + 3 = 5 letters, before any leading space or suffix.
      const int length = 2 + static_cast<int>(w.random().uniform() * 6.0f);
      for (int i = 0; i < length; ++i) token += kLetters[w.random().next() % 26];
      if (id % 97 == 0) token += "\xc3\xbc";  // ü
    }
    // The length counts bytes, not characters: the ü suffix adds 2. The prefix also lets token 0,
    // a single NUL byte, be stored.
    w.value<std::uint32_t>(static_cast<std::uint32_t>(token.size()));
    w.raw(token.data(), token.size());
  }
}

}  // namespace

Dimensions tiny() { return Dimensions{}; }

// Unset fields keep their defaults, including the vocabulary, both context lengths and q5_0.
Dimensions large_v3_turbo() {
  Dimensions d;
  d.n_audio_state = 1280;
  d.n_audio_head = 20;
  d.n_audio_layer = 32;
  d.n_text_state = 1280;
  d.n_text_head = 20;
  d.n_text_layer = 4;
  d.n_mels = 128;
  return d;
}

std::string write(const std::filesystem::path& path, const Dimensions& d, std::uint64_t seed) {
  Writer w(path, seed);
  if (!w.ok()) return "cannot create " + path.string();
  // Q5_0 packs rows in blocks of 32 values, so both state widths must be multiples of 32 when it
  // is chosen.
  const ggml_type wtype = d.q5_0 ? GGML_TYPE_Q5_0 : GGML_TYPE_F16;
  // ggml carries the quantization version in the thousands of ftype, here version 2.
  const std::int32_t ftype = d.q5_0 ? 2000 + GGML_FTYPE_MOSTLY_Q5_0 : GGML_FTYPE_MOSTLY_F16;

  w.value<std::uint32_t>(GGML_FILE_MAGIC);
  for (std::int32_t v : {d.n_vocab, d.n_audio_ctx, d.n_audio_state, d.n_audio_head, d.n_audio_layer, d.n_text_ctx,
                         d.n_text_state, d.n_text_head, d.n_text_layer, d.n_mels, ftype})
    w.value<std::int32_t>(v);

  w.value<std::int32_t>(d.n_mels);
  w.value<std::int32_t>(kFftBins);
  for (std::int32_t i = 0; i < d.n_mels * kFftBins; ++i) w.value<float>(w.random().uniform() * 0.02f);

  vocabulary(w);

  const std::int32_t as = d.n_audio_state;
  w.tensor("encoder.positional_embedding", GGML_TYPE_F32, {as, d.n_audio_ctx});
  // Convolution kernels stay F16 even with q5_0, since a row of 3 values cannot fill a
  // quantization block.
  w.tensor("encoder.conv1.weight", GGML_TYPE_F16, {3, d.n_mels, as});
  w.tensor("encoder.conv1.bias", GGML_TYPE_F32, {1, as});
  w.tensor("encoder.conv2.weight", GGML_TYPE_F16, {3, as, as});
  w.tensor("encoder.conv2.bias", GGML_TYPE_F32, {1, as});
  layer_norm(w, "encoder.ln_post", as);
  for (int i = 0; i < d.n_audio_layer; ++i) {
    layer_norm(w, layer_name("encoder.blocks.", i, ".mlp_ln"), as);
    mlp(w, layer_name("encoder.blocks.", i, ".mlp"), wtype, as);
    layer_norm(w, layer_name("encoder.blocks.", i, ".attn_ln"), as);
    attention(w, layer_name("encoder.blocks.", i, ".attn"), wtype, as);
  }

  const std::int32_t ts = d.n_text_state;
  w.tensor("decoder.positional_embedding", GGML_TYPE_F32, {ts, d.n_text_ctx});
  w.tensor("decoder.token_embedding.weight", wtype, {ts, d.n_vocab});
  layer_norm(w, "decoder.ln", ts);
  for (int i = 0; i < d.n_text_layer; ++i) {
    layer_norm(w, layer_name("decoder.blocks.", i, ".mlp_ln"), ts);
    mlp(w, layer_name("decoder.blocks.", i, ".mlp"), wtype, ts);
    layer_norm(w, layer_name("decoder.blocks.", i, ".attn_ln"), ts);
    attention(w, layer_name("decoder.blocks.", i, ".attn"), wtype, ts);
    layer_norm(w, layer_name("decoder.blocks.", i, ".cross_attn_ln"), ts);
    // Cross-attention keys and values read encoder output but are sized by the text state, so
    // n_audio_state and n_text_state must match, as in both presets.
    attention(w, layer_name("decoder.blocks.", i, ".cross_attn"), wtype, ts);
  }
  // Nothing is checked between opening and here, so an earlier write failure is reported only at
  // the end.
  if (!w.ok()) return "write failed for " + path.string();
  return {};
}

}  // namespace test_model
