// The speaker network of an ONNX graph, run on ggml's CPU backend: each node becomes ggml
// operations, shape arithmetic (Shape, Gather, ReduceProd, Cast on constants) is worked out while
// the graph is built, batch norms become a per-channel scale and shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "meeting_capture/types.h"
#include "speakers/onnx_graph.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_gallocr;
struct ggml_tensor;

namespace meeting_capture::detail {

class SpeakerNetwork {
 public:
  // Uploads the weights and builds the graph once for a probe length, so that what the file asks
  // for and the network cannot do fails here, not at the first segment.
  static Result<std::unique_ptr<SpeakerNetwork>> create(OnnxGraph graph, std::int32_t threads);
  ~SpeakerNetwork();
  SpeakerNetwork(const SpeakerNetwork&) = delete;
  SpeakerNetwork& operator=(const SpeakerNetwork&) = delete;

  std::size_t feature_dim() const { return static_cast<std::size_t>(graph_.features); }

  // `frames` × feature_dim() values, frame after frame; the graph's output for a batch of one.
  Result<std::vector<float>> run(std::span<const float> features, std::size_t frames);

 private:
  struct Built;
  SpeakerNetwork() = default;
  Result<void> upload_weights();
  Result<Built> build(ggml_context* ctx, std::size_t frames) const;

  OnnxGraph graph_;
  ggml_backend* backend_ = nullptr;
  ggml_context* weights_ctx_ = nullptr;
  ggml_backend_buffer* weights_buffer_ = nullptr;
  ggml_gallocr* allocator_ = nullptr;
  std::map<std::string, ggml_tensor*> weights_;  // float initializers, and batch norms' scale and shift
};

}  // namespace meeting_capture::detail
