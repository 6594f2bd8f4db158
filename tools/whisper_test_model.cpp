#include "whisper_test_model.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <ggml.h>

namespace test_model {
namespace {

constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kTextTokens = 50257;  // the byte-level BPE part; special tokens are filled in by the loader

// xorshift64*: fast enough to fill hundreds of millions of weights.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1ull << 24); }
  // Irwin-Hall approximation of a normal distribution: plenty for random weights.
  float normal(float stddev) {
    return (uniform() + uniform() + uniform() + uniform() - 2.0f) * 1.7320508f * stddev;
  }

 private:
  std::uint64_t state_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class Writer {
 public:
  Writer(std::FILE* file, std::uint64_t seed) : file_(file), random_(seed) {}

  template <typename T>
  void value(T v) { raw(&v, sizeof v); }
  void raw(const void* data, std::size_t size) {
    if (ok_ && std::fwrite(data, 1, size, file_) != size) ok_ = false;
  }
  bool ok() const { return ok_; }

  enum class Fill { Random, Ones, Zeros };

  // One tensor: header, name and data, row by row so big matrices never sit in memory whole.
  void tensor(const std::string& name, ggml_type type, std::vector<std::int32_t> ne, Fill fill = Fill::Random) {
    value<std::int32_t>(static_cast<std::int32_t>(ne.size()));
    value<std::int32_t>(static_cast<std::int32_t>(name.size()));
    value<std::int32_t>(static_cast<std::int32_t>(type));
    for (auto n : ne) value<std::int32_t>(n);
    raw(name.data(), name.size());

    const std::int64_t row = ne[0];
    std::int64_t rows = 1;
    for (std::size_t i = 1; i < ne.size(); ++i) rows *= ne[i];
    constexpr std::int64_t kRowsPerBlock = 256;
    std::vector<float> values;
    std::vector<std::uint8_t> encoded;
    for (std::int64_t first = 0; first < rows; first += kRowsPerBlock) {
      const std::int64_t n_rows = std::min(kRowsPerBlock, rows - first);
      values.resize(static_cast<std::size_t>(n_rows * row));
      for (auto& v : values) v = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : random_.normal(0.02f);
      if (type == GGML_TYPE_F32) {
        raw(values.data(), values.size() * sizeof(float));
        continue;
      }
      encoded.resize(ggml_row_size(type, row) * static_cast<std::size_t>(n_rows));
      if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(encoded.data()),
                              static_cast<std::int64_t>(values.size()));
      } else {
        ggml_quantize_chunk(type, values.data(), encoded.data(), 0, n_rows, row, nullptr);
      }
      raw(encoded.data(), encoded.size());
    }
  }

  Random& random() { return random_; }

 private:
  std::FILE* file_;
  Random random_;
  bool ok_ = true;
};

std::string layer_name(const char* prefix, int layer, const char* rest) {
  return std::string(prefix) + std::to_string(layer) + rest;
}

// One attention block's weights under `prefix` (e.g. "encoder.blocks.0.attn").
void attention(Writer& w, const std::string& prefix, ggml_type wtype, std::int32_t state) {
  w.tensor(prefix + ".query.weight", wtype, {state, state});
  w.tensor(prefix + ".query.bias", GGML_TYPE_F32, {state});
  w.tensor(prefix + ".key.weight", wtype, {state, state});
  w.tensor(prefix + ".value.weight", wtype, {state, state});
  w.tensor(prefix + ".value.bias", GGML_TYPE_F32, {state});
  w.tensor(prefix + ".out.weight", wtype, {state, state});
  w.tensor(prefix + ".out.bias", GGML_TYPE_F32, {state});
}

void layer_norm(Writer& w, const std::string& prefix, std::int32_t state) {
  w.tensor(prefix + ".weight", GGML_TYPE_F32, {state}, Writer::Fill::Ones);
  w.tensor(prefix + ".bias", GGML_TYPE_F32, {state}, Writer::Fill::Zeros);
}

void mlp(Writer& w, const std::string& prefix, ggml_type wtype, std::int32_t state) {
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
      const int length = 2 + static_cast<int>(w.random().uniform() * 6.0f);
      for (int i = 0; i < length; ++i) token += kLetters[w.random().next() % 26];
      if (id % 97 == 0) token += "\xc3\xbc";  // ü
    }
    w.value<std::uint32_t>(static_cast<std::uint32_t>(token.size()));
    w.raw(token.data(), token.size());
  }
}

}  // namespace

Dimensions tiny() { return Dimensions{}; }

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
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return "cannot create " + path.string();
  Writer w(file.get(), seed);
  const ggml_type wtype = d.q5_0 ? GGML_TYPE_Q5_0 : GGML_TYPE_F16;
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
    attention(w, layer_name("decoder.blocks.", i, ".cross_attn"), wtype, ts);
  }
  if (!w.ok()) return "write failed for " + path.string();
  return {};
}

}  // namespace test_model
