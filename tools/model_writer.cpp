/*
 * Streams a model file to disk front to back, each tensor as a header followed by its data. All
 * output goes through raw, which remembers the first failure, so callers can write a whole model
 * and ask ok() afterwards. Weights come from one seeded generator, so the order of the calls
 * decides their values.
 */
#include "model_writer.h"

#include <algorithm>

namespace test_model {

// ok_ reads file_, which works because file_ is declared, and so initialised, first.
ModelWriter::ModelWriter(const std::filesystem::path& path, std::uint64_t seed)
    : file_(std::fopen(path.c_str(), "wb")), random_(seed), ok_(file_ != nullptr) {}

// After a failure nothing more is written.
void ModelWriter::raw(const void* data, std::size_t size) {
  if (ok_ && std::fwrite(data, 1, size, file_.get()) != size) ok_ = false;
}

// The name follows the dimensions without a terminator; its length stands ahead of them.
void ModelWriter::header(const std::string& name, ggml_type type, const std::vector<std::int32_t>& ne) {
  value<std::int32_t>(static_cast<std::int32_t>(ne.size()));
  value<std::int32_t>(static_cast<std::int32_t>(name.size()));
  value<std::int32_t>(static_cast<std::int32_t>(type));
  for (auto n : ne) value<std::int32_t>(n);
  raw(name.data(), name.size());
}

void ModelWriter::tensor(const std::string& name, ggml_type type, std::vector<std::int32_t> ne, Fill fill) {
  header(name, type, ne);
  // ne[0] is the length of a contiguous row, so `ne` must not be empty. For a quantized type it
  // must also be a multiple of the type's block size.
  const std::int64_t row = ne[0];
  std::int64_t rows = 1;
  for (std::size_t i = 1; i < ne.size(); ++i) rows *= ne[i];
  if (type == GGML_TYPE_I32) {
    const std::vector<std::int32_t> zeros(static_cast<std::size_t>(row * rows), 0);
    raw(zeros.data(), zeros.size() * sizeof(std::int32_t));
    return;
  }
  constexpr std::int64_t kRowsPerBlock = 256;
  std::vector<float> values;
  std::vector<std::uint8_t> encoded;
  for (std::int64_t first = 0; first < rows; first += kRowsPerBlock) {
    // The last block may be shorter: 600 rows go out as 256, 256 and 88.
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

void ModelWriter::tensor(const std::string& name, std::span<const float> values) {
  header(name, GGML_TYPE_F32, {static_cast<std::int32_t>(values.size())});
  raw(values.data(), values.size() * sizeof(float));
}

void ModelWriter::scalar(const std::string& name, float value) {
  // No dimensions still means one value.
  header(name, GGML_TYPE_F32, {});
  raw(&value, sizeof value);
}

}  // namespace test_model
