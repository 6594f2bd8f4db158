// An ONNX file's graph as the speaker network runs it: its nodes in order, with their attributes
// checked, and its initializers. Names are only used to connect nodes, never to find a weight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "meeting_capture/types.h"

namespace meeting_capture::detail {

// A constant tensor of the file: float or 64-bit integer data, row-major.
struct OnnxTensor {
  std::vector<std::int64_t> dims;
  std::vector<float> floats;  // float tensors
  std::vector<std::int64_t> ints;  // integer tensors
  bool is_float = true;

  std::int64_t elements() const;
};

enum class OnnxOp {
  Add, BatchNormalization, Cast, Concat, Constant, Conv, Div, Flatten, Gather, Gemm, Mul, ReduceMean,
  ReduceProd, Relu, Shape, Sqrt, Sub, Transpose, Unsqueeze,
};

struct OnnxNode {
  OnnxOp op;
  std::string op_name;  // for messages
  std::vector<std::string> inputs;  // "" for an omitted optional input
  std::vector<std::string> outputs;
  std::map<std::string, std::vector<std::int64_t>> ints;  // int and ints attributes
  std::map<std::string, float> floats;
  std::optional<OnnxTensor> value;  // Constant's

  std::int64_t int_attribute(const std::string& name, std::int64_t fallback) const;
  float float_attribute(const std::string& name, float fallback) const;
};

struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::map<std::string, OnnxTensor> initializers;
  std::string input;   // (batch, frames, features)
  std::int64_t features = 0;
  std::string output;  // (batch, embedding)
  std::int64_t opset = 0;
};

// Reads and checks the file: an op, attribute, data type or shape the network does not know is
// an error that names it.
Result<OnnxGraph> read_onnx_graph(const std::filesystem::path& file);

}  // namespace meeting_capture::detail
