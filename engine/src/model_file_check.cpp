/*
 * Steps through a ggml model file without loading it and accepts it only if the sizes it declares
 * add up to its real length. Reader refuses to go beyond the end, and skip_tensor() uses it to
 * pass one tensor record at a time.
 */
#include "whisper_model_file.h"

#include <array>
#include <cstdint>
#include <fstream>

#include <ggml.h>

namespace meeting_capture::detail {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    in_.seekg(0, std::ios::end);
    // A file that cannot be opened counts as empty, so the first read fails.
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
    // Checked beforehand because seeking past the end of a file stream does not fail by itself.
    if (remaining() < bytes) return false;
    in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    return ok();
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

bool skip_tensor(Reader& r) {
  std::int32_t n_dims = 0, name_length = 0, type = 0;
  if (!r.read(n_dims) || !r.read(name_length) || !r.read(type)) return false;
  if (n_dims < 1 || n_dims > 4 || name_length < 1 || type < 0 || type >= GGML_TYPE_COUNT) return false;
  // Unused dimensions stay 1, so the product below holds for one to four.
  std::array<std::int64_t, 4> ne = {1, 1, 1, 1};
  for (std::int32_t i = 0; i < n_dims; ++i) {
    std::int32_t n = 0;
    if (!r.read(n) || n < 1) return false;
    ne[static_cast<std::size_t>(i)] = n;
  }
  const auto ggml_kind = static_cast<ggml_type>(type);
  // Rows consist of whole blocks: with 32 values to a block, a row of 100 leaves 4 over and is
  // refused.
  if (ggml_blck_size(ggml_kind) <= 0 || ne[0] % ggml_blck_size(ggml_kind) != 0) return false;
  const std::uint64_t bytes = ggml_row_size(ggml_kind, ne[0]) * static_cast<std::uint64_t>(ne[1] * ne[2] * ne[3]);
  return r.skip(static_cast<std::uint64_t>(name_length)) && r.skip(bytes);
}

}  // namespace

bool is_complete_whisper_model_file(const std::string& path) {
  Reader r(path);
  std::uint32_t magic = 0;
  if (!r.read(magic) || magic != GGML_FILE_MAGIC) return false;
  // Passes over 44 bytes of header whose values are not examined.
  if (!r.skip(11 * sizeof(std::int32_t))) return false;

  std::int32_t n_mel = 0, n_fft = 0;
  if (!r.read(n_mel) || !r.read(n_fft) || n_mel < 0 || n_fft < 0) return false;
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * sizeof(float))) return false;

  std::int32_t n_vocab = 0;
  if (!r.read(n_vocab) || n_vocab < 0) return false;
  for (std::int32_t i = 0; i < n_vocab; ++i) {
    std::uint32_t length = 0;
    if (!r.read(length) || !r.skip(length)) return false;
  }

  int tensors = 0;
  // Any leftover bytes are taken for another tensor, so trailing data too short for a record fails
  // the check.
  while (r.remaining() > 0) {
    if (!skip_tensor(r)) return false;
    ++tensors;
  }
  return tensors > 0 && r.ok();
}

}  // namespace meeting_capture::detail
