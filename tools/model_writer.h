// Writing model files in whisper.cpp's ggml layout with random weights.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <ggml.h>

namespace test_model {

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

class ModelWriter {
 public:
  ModelWriter(const std::filesystem::path& path, std::uint64_t seed);

  template <typename T>
  void value(T v) { raw(&v, sizeof v); }
  void raw(const void* data, std::size_t size);
  // False once creating or writing the file failed.
  bool ok() const { return ok_; }

  enum class Fill { Random, Ones, Zeros };

  // One tensor: header, name and data, row by row so big matrices never sit in memory whole.
  // I32 tensors are written as zeros.
  void tensor(const std::string& name, ggml_type type, std::vector<std::int32_t> ne, Fill fill = Fill::Random);
  // A one-dimensional F32 tensor with the given values.
  void tensor(const std::string& name, std::span<const float> values);
  // An F32 tensor of no dimensions: how whisper.cpp's converters write PyTorch's 0-d buffers.
  void scalar(const std::string& name, float value);

  Random& random() { return random_; }

 private:
  void header(const std::string& name, ggml_type type, const std::vector<std::int32_t>& ne);

  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  Random random_;
  bool ok_ = true;
};

}  // namespace test_model
