/*
 * Turns an ONNX file into a plain graph of tensors and nodes, and refuses whatever falls outside a
 * fixed list of ops, attributes and data types. read_onnx_graph parses the protobuf, checks the
 * opset, reads the initializers, settles the single input and output, then converts the nodes in
 * file order. Its helpers return a Result, and each caller puts its own context before the
 * message, so an error names the file, then the node, then the tensor. The first failure ends the
 * load, and no partial graph is returned.
 */
#include "speakers/onnx_graph.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include <onnx/onnx_pb.h>

#include "meeting_capture/model.h"

namespace meeting_capture::detail {
namespace {

// The attribute names an op may carry. A node with any other is refused, so a setting nobody
// handles cannot silently change the result.
struct OpRule {
  OnnxOp op;
  std::set<std::string> attributes;
};

const std::map<std::string, OpRule>& op_rules() {
  // Built on the first call and shared after that, so an iterator from one call can be compared
  // with end() from another.
  static const std::map<std::string, OpRule> rules = {
      {"Add", {OnnxOp::Add, {}}},
      {"BatchNormalization", {OnnxOp::BatchNormalization, {"epsilon", "momentum", "training_mode"}}},
      {"Cast", {OnnxOp::Cast, {"to"}}},
      {"Concat", {OnnxOp::Concat, {"axis"}}},
      {"Constant", {OnnxOp::Constant, {"value"}}},
      {"Conv", {OnnxOp::Conv, {"dilations", "group", "kernel_shape", "pads", "strides", "auto_pad"}}},
      {"Div", {OnnxOp::Div, {}}},
      {"Flatten", {OnnxOp::Flatten, {"axis"}}},
      {"Gather", {OnnxOp::Gather, {"axis"}}},
      {"Gemm", {OnnxOp::Gemm, {"alpha", "beta", "transA", "transB"}}},
      {"Mul", {OnnxOp::Mul, {}}},
      {"ReduceMean", {OnnxOp::ReduceMean, {"axes", "keepdims"}}},
      {"ReduceProd", {OnnxOp::ReduceProd, {"axes", "keepdims"}}},
      {"Relu", {OnnxOp::Relu, {}}},
      {"Shape", {OnnxOp::Shape, {}}},
      {"Sqrt", {OnnxOp::Sqrt, {}}},
      {"Sub", {OnnxOp::Sub, {}}},
      {"Transpose", {OnnxOp::Transpose, {"perm"}}},
      {"Unsqueeze", {OnnxOp::Unsqueeze, {"axes"}}},
  };
  return rules;
}

// A speaker network's largest tensor holds some millions of values.
constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 31;

Result<OnnxTensor> read_tensor(const onnx::TensorProto& proto) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(CaptureError::speaker_model("tensor \"" + proto.name() + "\": " + why));
  };
  if (proto.data_location() == onnx::TensorProto::EXTERNAL) return fail("data in an external file is not supported");
  OnnxTensor tensor;
  tensor.dims.assign(proto.dims().begin(), proto.dims().end());
  // Any product of the dimensions stays far below where it could wrap.
  std::int64_t elements = 1;
  for (const auto dim : tensor.dims) {
    if (dim < 0) return fail("negative dimension");
    // Dividing before multiplying keeps the product from overflowing: for 65536 x 65536 the second
    // dimension exceeds 2^31 / 65536 = 32768 and is refused. A zero dimension makes the product 0,
    // and the later ones are then checked only against the limit itself.
    if (dim > kMaxTensorElements || (dim > 0 && elements > kMaxTensorElements / dim))
      return fail("dimensions of more than " + std::to_string(kMaxTensorElements) + " elements");
    elements *= dim;
  }
  const auto count = static_cast<std::size_t>(tensor.elements());
  // Raw little-endian bytes, or the typed field.
  const auto values = [&](auto& out, const auto& typed) {
    using T = typename std::decay_t<decltype(out)>::value_type;
    const std::string& raw = proto.raw_data();
    // Raw bytes must match the dimensions exactly: 2 x 3 floats need 24. Any other size leaves
    // `out` empty, so a tensor that should have elements fails the count below.
    if (raw.empty()) {
      out.assign(typed.begin(), typed.end());
    } else if (raw.size() == count * sizeof(T)) {
      out.resize(count);
      std::memcpy(out.data(), raw.data(), raw.size());
    }
    return out.size() == count;
  };
  switch (proto.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (!values(tensor.floats, proto.float_data())) return fail("data does not fit its dimensions");
      break;
    case onnx::TensorProto::INT64:
      tensor.is_float = false;
      if (!values(tensor.ints, proto.int64_data())) return fail("data does not fit its dimensions");
      break;
    default:
      return fail("data type " + std::to_string(proto.data_type()) + " is not supported");
  }
  return tensor;
}

Result<OnnxNode> read_node(const onnx::NodeProto& proto) {
  const std::string where = "node \"" + proto.name() + "\" (" + proto.op_type() + ")";
  const auto fail = [&](const std::string& why) {
    return std::unexpected(CaptureError::speaker_model(where + ": " + why));
  };
  // The empty domain and "ai.onnx" both name the standard operator set.
  if (!proto.domain().empty() && proto.domain() != "ai.onnx") return fail("op domain \"" + proto.domain() + "\" is not supported");
  const auto rule = op_rules().find(proto.op_type());
  if (rule == op_rules().end()) return fail("op " + proto.op_type() + " is not supported");
  OnnxNode node{rule->second.op, proto.op_type(), {proto.input().begin(), proto.input().end()},
                {proto.output().begin(), proto.output().end()}, {}, {}, {}};
  for (const auto& attribute : proto.attribute()) {
    if (!rule->second.attributes.contains(attribute.name()))
      return fail("attribute " + attribute.name() + " is not supported");
    switch (attribute.type()) {
      // A single integer is stored as a list of one, so `ints` serves both kinds and int_attribute
      // reads the front.
      case onnx::AttributeProto::INT: node.ints[attribute.name()] = {attribute.i()}; break;
      case onnx::AttributeProto::INTS:
        node.ints[attribute.name()].assign(attribute.ints().begin(), attribute.ints().end());
        break;
      case onnx::AttributeProto::FLOAT: node.floats[attribute.name()] = attribute.f(); break;
      case onnx::AttributeProto::STRING:
        // Only Conv's auto_pad, and only its default.
        if (attribute.s() != "NOTSET") return fail("attribute " + attribute.name() + "=" + attribute.s() + " is not supported");
        break;
      case onnx::AttributeProto::TENSOR: {
        auto value = read_tensor(attribute.t());
        if (!value) return fail(value.error().message);
        node.value = std::move(*value);
        break;
      }
      default: return fail("attribute " + attribute.name() + " has a type that is not supported");
    }
  }
  // Checked after the loop, because only then is it known that no attribute brought a value.
  if (node.op == OnnxOp::Constant && !node.value) return fail("a constant without a tensor value");
  // This also refuses a BatchNormalization that lists its extra training outputs.
  if (node.outputs.size() != 1) return fail("expected one output, got " + std::to_string(node.outputs.size()));
  return node;
}

}  // namespace

std::int64_t OnnxTensor::elements() const {
  // Starting from 1 gives a tensor without dimensions, a scalar, its one element. read_tensor has
  // bounded the product for the tensors it returns.
  std::int64_t n = 1;
  for (const auto dim : dims) n *= dim;
  return n;
}

std::int64_t OnnxNode::int_attribute(const std::string& name, std::int64_t fallback) const {
  const auto found = ints.find(name);
  // For a list attribute this is only its first value. An empty list counts as absent.
  return found == ints.end() || found->second.empty() ? fallback : found->second.front();
}

float OnnxNode::float_attribute(const std::string& name, float fallback) const {
  const auto found = floats.find(name);
  return found == floats.end() ? fallback : found->second;
}

Result<OnnxGraph> read_onnx_graph(const std::filesystem::path& file) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(CaptureError::speaker_model(quote_path(file) + ": " + why));
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot be opened");
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in)) return fail("not an ONNX model");
  OnnxGraph graph;
  for (const auto& opset : model.opset_import())
    if (opset.domain().empty() || opset.domain() == "ai.onnx") graph.opset = opset.version();
  // In this range Unsqueeze may bring its axes as an attribute or, from opset 13, as a second
  // input. Opset 18 makes the same move for ReduceMean, whose axes are accepted here as an
  // attribute.
  if (graph.opset < 11 || graph.opset > 17) return fail("opset " + std::to_string(graph.opset) + " is not supported");

  const auto& proto = model.graph();
  // Must come before the inputs: a model may list its weights as graph inputs too, and they are
  // told from the real input by name.
  for (const auto& initializer : proto.initializer()) {
    auto tensor = read_tensor(initializer);
    if (!tensor) return fail(tensor.error().message);
    graph.initializers.emplace(initializer.name(), std::move(*tensor));
  }
  std::vector<const onnx::ValueInfoProto*> inputs;
  for (const auto& input : proto.input())
    if (!graph.initializers.contains(input.name())) inputs.push_back(&input);
  if (inputs.size() != 1) return fail("expected one input, got " + std::to_string(inputs.size()));
  if (proto.output_size() != 1) return fail("expected one output, got " + std::to_string(proto.output_size()));
  const auto& shape = inputs.front()->type().tensor_type().shape();
  // The rank is tested before dim(2) is touched. Only the feature count must be a fixed number;
  // batch and frames may be symbolic.
  if (inputs.front()->type().tensor_type().elem_type() != onnx::TensorProto::FLOAT || shape.dim_size() != 3 ||
      !shape.dim(2).has_dim_value())
    return fail("input \"" + inputs.front()->name() + "\" is not (batch, frames, features) of floats");
  graph.input = inputs.front()->name();
  graph.features = shape.dim(2).dim_value();
  graph.output = proto.output(0).name();
  // ONNX requires nodes in topological order, so keeping the file's order leaves each node after
  // those that produce its inputs.
  for (const auto& node_proto : proto.node()) {
    auto node = read_node(node_proto);
    if (!node) return fail(node.error().message);
    graph.nodes.push_back(std::move(*node));
  }
  return graph;
}

}  // namespace meeting_capture::detail
