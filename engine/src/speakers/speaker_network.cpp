/*
 * Runs an ONNX speaker graph on ggml's CPU backend. Creation uploads the float initializers and
 * the folded batch-norm statistics once, then builds the graph for a trial length so that a node
 * it cannot handle fails early. Each run builds the graph again for its own frame count, allocates
 * it, fills in the input and the collected constants, computes, and copies the output back. During
 * a build a node's result is either a ggml tensor or a constant on the host, recorded by name for
 * the nodes after it. The weights, allocator and backend are shared by all runs and live as long
 * as the network.
 */
#include "speakers/speaker_network.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <utility>

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include "compute_backends.h"

namespace meeting_capture::detail {
namespace {

using Shape = std::vector<std::int64_t>;  // ONNX order: the last axis varies fastest

// Bounds both the tensor headers a build context has room for and the nodes of the compute graph,
// so views, reshapes and copies count against it too.
constexpr std::size_t kMaxNodes = 8192;
// Length of the trial build in create; it fixes nothing for later runs, which pass their own frame
// count.
constexpr std::size_t kProbeFrames = 200;

// A value while the graph is built: a tensor of the graph, or a constant known already (shape
// arithmetic, the file's small constants), which becomes a tensor only where an op needs one.
struct Value {
  // Null marks a constant. After tensor_of both this and the constant may be filled, and the
  // tensor then takes precedence.
  ggml_tensor* tensor = nullptr;
  Shape shape;
  std::vector<double> constant;  // used when tensor is null
};

// For messages: {1, 200, 80} prints as (1, 200, 80), and a scalar's empty shape as ().
std::string text(const Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + ")";
}

// An empty shape gives 1, the element count of a scalar; flatten relies on that when one side has
// no axes.
std::int64_t elements(const Shape& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

// ggml's dimensions run the other way: ne[0] is the last ONNX axis.
int ggml_axis(std::size_t rank, std::int64_t onnx_axis) { return static_cast<int>(rank) - 1 - static_cast<int>(onnx_axis); }

// Unused ggml dimensions stay 1: shape (5, 7) gives ne = {7, 5, 1, 1}. The shape may have at most
// four axes and must hold as many elements as the tensor, which ggml asserts.
ggml_tensor* reshape(ggml_context* ctx, ggml_tensor* t, const Shape& shape) {
  // ggml reshapes only contiguous tensors, so a permuted view is copied first.
  if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
  std::int64_t ne[4] = {1, 1, 1, 1};
  for (std::size_t i = 0; i < shape.size(); ++i) ne[ggml_axis(shape.size(), static_cast<std::int64_t>(i))] = shape[i];
  return ggml_reshape_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
}

// numpy's broadcasting, or nothing where the shapes do not meet.
std::optional<Shape> broadcast(const Shape& a, const Shape& b) {
  // Shapes are aligned at their last axis, and the shorter one is read as if it had leading ones:
  // (3, 1) with (2, 1, 5) gives (2, 3, 5).
  Shape out(std::max(a.size(), b.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto da = i < out.size() - a.size() ? 1 : a[i - (out.size() - a.size())];
    const auto db = i < out.size() - b.size() ? 1 : b[i - (out.size() - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = std::max(da, db);
  }
  return out;
}

// Translates nodes into ggml operations for a single build. It finds inputs by name among the
// results so far, so a node has to come after the ones that produce its inputs. The tensors it
// creates have no data until the graph is allocated.
struct Builder {
  ggml_context* ctx;
  const std::map<std::string, ggml_tensor*>& weights;
  const std::map<std::string, OnnxTensor>& initializers;
  std::map<std::string, Value> values;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> uploads;  // constants the graph reads

  // A node is named by its first output, so every node needs at least one.
  CaptureError error(const OnnxNode& node, const std::string& why) const {
    return CaptureError::speaker_model("node " + node.outputs.front() + " (" + node.op_name + "): " + why);
  }

  // Earlier results are searched before the initializers, so a node's output hides an initializer
  // of the same name. The caller gets a copy and may change it without touching the recorded
  // value.
  Result<Value> input(const OnnxNode& node, std::size_t i) {
    if (i >= node.inputs.size() || node.inputs[i].empty()) return std::unexpected(error(node, "input " + std::to_string(i) + " is missing"));
    const auto& name = node.inputs[i];
    if (const auto found = values.find(name); found != values.end()) return found->second;
    const auto initializer = initializers.find(name);
    if (initializer == initializers.end()) return std::unexpected(error(node, "input " + name + " is never produced"));
    if (initializer->second.dims.size() > 4) return std::unexpected(error(node, name + " has more than four dimensions"));
    Value value{nullptr, initializer->second.dims, {}};
    if (const auto weight = weights.find(name); weight != weights.end()) {
      value.tensor = weight->second;
    } else {
      // Only integer initializers get here, as upload_weights made a tensor of each float one.
      // They are carried as doubles, exact up to 2^53 in magnitude.
      value.constant.assign(initializer->second.ints.begin(), initializer->second.ints.end());
    }
    return value;
  }

  // A constant as a graph tensor, uploaded once the graph is allocated.
  ggml_tensor* tensor_of(Value& value) {
    // A second call on the same Value returns the tensor of the first. Since input hands out
    // copies, though, a constant that two nodes need as a tensor is uploaded twice.
    if (value.tensor != nullptr) return value.tensor;
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < value.shape.size(); ++i)
      ne[ggml_axis(value.shape.size(), static_cast<std::int64_t>(i))] = value.shape[i];
    value.tensor = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    // The input flag makes the allocator place the tensor at the start of the graph, apart from
    // other inputs, so values written before the computation are still there when they are read.
    ggml_set_input(value.tensor);
    // The values are copied, and narrowed to float, because the Value may be gone by the time run
    // uploads them.
    uploads.emplace_back(value.tensor, std::vector<float>(value.constant.begin(), value.constant.end()));
    return value.tensor;
  }

  // An axis among `count` (negative ones count from the end), or why the file's one is none.
  Result<std::int64_t> axis_of(const OnnxNode& node, std::int64_t axis, std::size_t count, const Shape& shape) const {
    // With a count of 3, -1 becomes 2 and 0 stays 0, while 3 and -4 are errors. The shape serves
    // only the message, as callers may count more axes than it has.
    const auto n = static_cast<std::int64_t>(count);
    if (axis < -n || axis >= n) return std::unexpected(error(node, "axis " + std::to_string(axis) + " does not fit " + text(shape)));
    return axis < 0 ? axis + n : axis;
  }

  // Distinct axes among `count`, in order; all of them where none are given.
  Result<std::vector<std::int64_t>> axes_of(const OnnxNode& node, std::vector<std::int64_t> axes, std::size_t count,
                                            const Shape& shape) const {
    if (axes.empty()) {
      axes.resize(count);
      std::iota(axes.begin(), axes.end(), 0);
    }
    for (auto& axis : axes) {
      auto checked = axis_of(node, axis, count, shape);
      if (!checked) return std::unexpected(checked.error());
      axis = *checked;
    }
    // Sorting after normalization puts 2 and -1 of three axes side by side, so they are caught as
    // duplicates. The callers' binary searches also depend on this order.
    std::sort(axes.begin(), axes.end());
    if (std::adjacent_find(axes.begin(), axes.end()) != axes.end())
      return std::unexpected(error(node, "an axis is named twice for " + text(shape)));
    return axes;
  }

  // Tries the cheapest form first: two constants are computed on the host, a tensor with a
  // one-value constant becomes a scale and bias, and the rest goes through ggml's elementwise ops
  // with both operands as tensors.
  Result<Value> binary(const OnnxNode& node) {
    auto a = input(node, 0);
    if (!a) return a;
    auto b = input(node, 1);
    if (!b) return b;
    const auto shape = broadcast(a->shape, b->shape);
    if (!shape) return std::unexpected(error(node, "shapes " + text(a->shape) + " and " + text(b->shape) + " do not broadcast"));
    // Later steps index constants by their value count but lay them out by their shape, so the two
    // have to agree.
    for (const auto* v : {&*a, &*b})
      if (!v->tensor && (v->constant.empty() || static_cast<std::int64_t>(v->constant.size()) != elements(v->shape)))
        return std::unexpected(error(node, "a constant of shape " + text(v->shape) + " holds " +
                                               std::to_string(v->constant.size()) + " values"));
    // Works in double; the default case is Div, the only other op that node_value sends here.
    const auto apply = [&](double x, double y) {
      switch (node.op) {
        case OnnxOp::Add: return x + y;
        case OnnxOp::Sub: return x - y;
        case OnnxOp::Mul: return x * y;
        default: return x / y;
      }
    };
    if (!a->tensor && !b->tensor) {
      // Shape arithmetic: scalars, or equal shapes.
      if (a->constant.size() != b->constant.size() && a->constant.size() != 1 && b->constant.size() != 1)
        return std::unexpected(error(node, "constants of shapes " + text(a->shape) + " and " + text(b->shape)));
      const std::size_t n = std::max(a->constant.size(), b->constant.size());
      Value out{nullptr, *shape, std::vector<double>(n)};
      // A one-value operand is repeated: {2, 3, 4} times {2} gives {4, 6, 8}.
      for (std::size_t i = 0; i < n; ++i)
        out.constant[i] = apply(a->constant[a->constant.size() == 1 ? 0 : i], b->constant[b->constant.size() == 1 ? 0 : i]);
      return out;
    }
    // A tensor with a scalar constant: a scale and a bias.
    const auto scalar = [](const Value& v) { return !v.tensor && v.constant.size() == 1; };
    // The constant may add leading axes of size 1 to the result's shape. In ggml those are
    // trailing dimensions, which are 1 already, so the tensor needs no reshape.
    if (scalar(*b) || scalar(*a)) {
      // Sub and Div depend on which side the constant is on. Only one side can be a constant here,
      // as two were folded above.
      const bool constant_first = scalar(*a);
      const double c = (constant_first ? a : b)->constant.front();
      ggml_tensor* t = (constant_first ? b : a)->tensor;
      switch (node.op) {
        case OnnxOp::Add: return Value{ggml_scale_bias(ctx, t, 1.0f, static_cast<float>(c)), *shape, {}};
        case OnnxOp::Mul: return Value{ggml_scale(ctx, t, static_cast<float>(c)), *shape, {}};
        // t - c becomes 1 * t + (-c), and c - t becomes -1 * t + c.
        case OnnxOp::Sub:
          return Value{ggml_scale_bias(ctx, t, constant_first ? -1.0f : 1.0f, static_cast<float>(constant_first ? c : -c)), *shape, {}};
        // t / c becomes a scale by 1 / c, for example 0.25 for c = 4; c / t cannot be written as a
        // scale.
        default:
          if (constant_first) return std::unexpected(error(node, "a constant divided by a tensor is not supported"));
          return Value{ggml_scale(ctx, t, static_cast<float>(1.0 / c)), *shape, {}};
      }
    }
    ggml_tensor* x = tensor_of(*a);
    ggml_tensor* y = tensor_of(*b);
    // ggml repeats its second operand over the first.
    if (!ggml_can_repeat(y, x)) {
      // Add and Mul give the same result in either order, so a smaller first operand just trades
      // places. Sub and Div must keep their order, so x is expanded to y's size instead. Shapes
      // where each side would have to grow, such as (3, 1) with (1, 4), end in the error.
      if (ggml_can_repeat(x, y) && (node.op == OnnxOp::Add || node.op == OnnxOp::Mul)) std::swap(x, y);
      else if (ggml_can_repeat(x, y)) x = ggml_repeat(ctx, x, y);
      else return std::unexpected(error(node, "shapes " + text(a->shape) + " and " + text(b->shape) + " do not broadcast"));
    }
    switch (node.op) {
      case OnnxOp::Add: return Value{ggml_add(ctx, x, y), *shape, {}};
      case OnnxOp::Sub: return Value{ggml_sub(ctx, x, y), *shape, {}};
      // A node that multiplies a value by itself has the same pointer on both sides, since copies
      // of a Value share their tensor, and becomes a square.
      case OnnxOp::Mul: return Value{x == y ? ggml_sqr(ctx, x) : ggml_mul(ctx, x, y), *shape, {}};
      default: return Value{ggml_div(ctx, x, y), *shape, {}};
    }
  }

  // The input is (batch, channels, height, width) and the weights (out, in, height, width).
  // Reversed, these are the layouts ggml_conv_2d expects, so neither is permuted.
  Result<Value> conv(const OnnxNode& node) {
    auto x = input(node, 0);
    if (!x) return x;
    auto w = input(node, 1);
    if (!w) return w;
    if (!x->tensor || x->shape.size() != 4 || !w->tensor || w->shape.size() != 4)
      return std::unexpected(error(node, "only 2-D convolutions of a tensor are supported, got " + text(x->shape)));
    if (node.int_attribute("group", 1) != 1) return std::unexpected(error(node, "grouped convolutions are not supported"));
    // An absent attribute gets its default for n axes. A present one keeps whatever length the
    // file gave, which is why the sizes are checked before anything is indexed.
    const auto attr = [&](const char* name, std::size_t n, std::int64_t fallback) {
      const auto found = node.ints.find(name);
      return found == node.ints.end() ? std::vector<std::int64_t>(n, fallback) : found->second;
    };
    const auto kernel = attr("kernel_shape", 2, 0), strides = attr("strides", 2, 1), dilations = attr("dilations", 2, 1),
               pads = attr("pads", 4, 0);
    if (kernel.size() != 2 || strides.size() != 2 || dilations.size() != 2 || pads.size() != 4)
      return std::unexpected(error(node, "only 2-D convolutions are supported"));
    // ONNX lists the padding before each axis and then after each: top, left, bottom, right.
    // ggml_conv_2d takes a single padding per axis, so both ends have to match.
    if (pads[0] != pads[2] || pads[1] != pads[3]) return std::unexpected(error(node, "uneven padding is not supported"));
    // kernel_shape is optional and compared only when present; the output size below comes from
    // the weights' own dimensions.
    if ((node.ints.contains("kernel_shape") && (kernel[0] != w->shape[2] || kernel[1] != w->shape[3])) ||
        w->shape[1] != x->shape[1])
      return std::unexpected(error(node, "weights " + text(w->shape) + " do not fit input " + text(x->shape)));
    // ggml takes width before height, while the ONNX lists have height first, so index 1 is passed
    // ahead of index 0.
    ggml_tensor* out = ggml_conv_2d(ctx, w->tensor, x->tensor, static_cast<int>(strides[1]), static_cast<int>(strides[0]),
                                    static_cast<int>(pads[1]), static_cast<int>(pads[0]), static_cast<int>(dilations[1]),
                                    static_cast<int>(dilations[0]));
    // The shape is tracked apart from ggml's tensor and has to agree with the size ggml computes.
    // With extent 200, kernel 3, dilation 1, padding 1 and stride 2, k is 3 and (200 + 2 - 3) / 2
    // + 1 gives 100, the division rounding down.
    const auto extent = [&](std::size_t axis) {
      const auto k = dilations[axis] * (w->shape[2 + axis] - 1) + 1;
      return (x->shape[2 + axis] + 2 * pads[axis] - k) / strides[axis] + 1;
    };
    Shape shape{x->shape[0], w->shape[0], extent(0), extent(1)};
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      auto bias = input(node, 2);
      if (!bias) return bias;
      if (bias->shape != Shape{w->shape[0]}) return std::unexpected(error(node, "bias " + text(bias->shape) + " does not fit"));
      // One value per output channel, placed in ggml's third dimension so that the addition
      // repeats it over width, height and batch.
      out = ggml_add(ctx, out, ggml_reshape_4d(ctx, tensor_of(*bias), 1, 1, w->shape[0], 1));
    }
    return Value{out, shape, {}};
  }

  // upload_weights has folded the four statistics into one scale and one shift per channel, so the
  // node is just x * scale + shift. They are found under the node's output name rather than its
  // input names.
  Result<Value> batch_norm(const OnnxNode& node) {
    auto x = input(node, 0);
    if (!x) return x;
    if (!x->tensor || x->shape.size() < 2) return std::unexpected(error(node, "needs a tensor with channels"));
    const auto scale = weights.find(node.outputs.front() + "#scale"), shift = weights.find(node.outputs.front() + "#shift");
    if (scale == weights.end() || shift == weights.end()) return std::unexpected(error(node, "its statistics are not constants"));
    // Channels are axis 1: for x of (1, 32, 80, 200) the statistics become (1, 32, 1, 1), which
    // ggml repeats over the other axes.
    Shape channels(x->shape.size(), 1);
    channels[1] = x->shape[1];
    if (scale->second->ne[0] != x->shape[1] || shift->second->ne[0] != x->shape[1] || ggml_nelements(scale->second) != x->shape[1] ||
        ggml_nelements(shift->second) != x->shape[1])
      return std::unexpected(error(node, "statistics do not fit " + text(x->shape)));
    ggml_tensor* out = ggml_mul(ctx, x->tensor, reshape(ctx, scale->second, channels));
    return Value{ggml_add(ctx, out, reshape(ctx, shift->second, channels)), x->shape, {}};
  }

  // Averages tensors or constants, but multiplies out constants only. Without an axes attribute
  // every axis is reduced.
  Result<Value> reduce(const OnnxNode& node) {
    auto x = input(node, 0);
    if (!x) return x;
    const auto given = node.ints.contains("axes") ? node.ints.at("axes") : std::vector<std::int64_t>{};
    const auto checked = axes_of(node, given, x->shape.size(), x->shape);
    if (!checked) return std::unexpected(checked.error());
    const auto& axes = *checked;
    const bool keep = node.int_attribute("keepdims", 1) != 0;
    // Both possible result shapes are collected: reducing (1, 8, 5) over axis 2 gives kept (1, 8,
    // 1) and dropped (1, 8), and keepdims picks one.
    Shape kept = x->shape, dropped;
    for (std::size_t i = 0; i < x->shape.size(); ++i) {
      if (std::binary_search(axes.begin(), axes.end(), static_cast<std::int64_t>(i))) kept[i] = 1;
      else dropped.push_back(x->shape[i]);
    }
    if (!x->tensor) {
      if (axes.size() != x->shape.size()) return std::unexpected(error(node, "only whole constants can be reduced"));
      // {2, 3, 4} gives 24 as a product and 3 as a mean. An empty constant gives 1 as a product
      // and 0 as a mean, since the divisor is at least 1.
      double out = node.op == OnnxOp::ReduceProd ? 1.0 : 0.0;
      for (const auto v : x->constant) out = node.op == OnnxOp::ReduceProd ? out * v : out + v;
      if (node.op == OnnxOp::ReduceMean) out /= static_cast<double>(std::max<std::size_t>(x->constant.size(), 1));
      return Value{nullptr, keep ? kept : Shape{}, {out}};
    }
    if (node.op != OnnxOp::ReduceMean) return std::unexpected(error(node, "only constants can be multiplied out"));
    ggml_tensor* t = x->tensor;
    // Averaging axis by axis equals one mean over all of them, because the slices along an axis
    // all have the same size.
    for (const auto axis : axes) {
      const int g = ggml_axis(x->shape.size(), axis);
      // ggml_mean averages along ne[0] only, which is the last ONNX axis, so that one needs no
      // permute.
      if (g == 0) {
        t = ggml_mean(ctx, ggml_is_contiguous(t) ? t : ggml_cont(ctx, t));
        continue;
      }
      // The reduced axis to the front, and back.
      int order[4] = {0, 1, 2, 3};
      // Swapping two places is its own inverse, so the same order moves the axis to the front and
      // back again. For g = 2 it is {2, 1, 0, 3}.
      std::swap(order[0], order[g]);
      t = ggml_mean(ctx, ggml_cont(ctx, ggml_permute(ctx, t, order[0], order[1], order[2], order[3])));
      t = ggml_cont(ctx, ggml_permute(ctx, t, order[0], order[1], order[2], order[3]));
    }
    const Shape& shape = keep ? kept : dropped;
    return Value{reshape(ctx, t, shape), shape, {}};
  }

  Result<Value> transpose(const OnnxNode& node) {
    auto x = input(node, 0);
    if (!x) return x;
    const std::size_t rank = x->shape.size();
    std::vector<std::int64_t> perm = node.ints.contains("perm") ? node.ints.at("perm") : std::vector<std::int64_t>{};
    // Without perm the axes are reversed: rank 3 gets {2, 1, 0}.
    if (perm.empty())
      for (std::size_t i = 0; i < rank; ++i) perm.push_back(static_cast<std::int64_t>(rank - 1 - i));
    // A valid perm sorts to 0, 1, 2 and so on. A mismatch clears the copy, which ends the loop and
    // fails the length check below, so the values used as indices later are all within the rank.
    auto sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i] != static_cast<std::int64_t>(i)) sorted.clear();
    if (perm.size() != rank || sorted.size() != rank || !x->tensor)
      return std::unexpected(error(node, "perm is no order of the axes of " + text(x->shape)));
    Shape shape(rank);
    int position[4] = {0, 1, 2, 3};  // where each ggml axis of the input goes
    // perm names the source of each output axis, while ggml_permute wants the destination of each
    // input axis. For rank 3 and perm {0, 2, 1}, output axis 1 comes from input axis 2, so ggml
    // axis 0 goes to place 1, and position ends as {1, 0, 2, 3}.
    for (std::size_t i = 0; i < rank; ++i) {
      shape[i] = x->shape[static_cast<std::size_t>(perm[i])];
      position[ggml_axis(rank, perm[i])] = ggml_axis(rank, static_cast<std::int64_t>(i));
    }
    ggml_tensor* t = ggml_permute(ctx, x->tensor, position[0], position[1], position[2], position[3]);
    return Value{ggml_cont(ctx, t), shape, {}};
  }

  Result<Value> unsqueeze(const OnnxNode& node, std::int64_t opset) {
    auto x = input(node, 0);
    if (!x) return x;
    std::vector<std::int64_t> axes;
    // From opset 13 on the axes are the second input; before that they are an attribute.
    if (opset >= 13) {
      auto given = input(node, 1);
      if (!given) return given;
      if (given->tensor) return std::unexpected(error(node, "axes must be constant"));
      axes.assign(given->constant.begin(), given->constant.end());
    } else if (node.ints.contains("axes")) {
      axes = node.ints.at("axes");
    }
    // Axes refer to the result, not the input, so its rank has to be known first. For (5, 7) with
    // axes {0, -1} the rank is 4, -1 becomes 3, and the result is (1, 5, 7, 1).
    const auto rank = static_cast<std::int64_t>(x->shape.size() + axes.size());
    if (axes.empty() || rank > 4) return std::unexpected(error(node, "axes do not fit " + text(x->shape)));
    const auto checked = axes_of(node, axes, static_cast<std::size_t>(rank), x->shape);
    if (!checked) return std::unexpected(checked.error());
    axes = *checked;
    Shape shape;
    // from advances only at axes that are not new. As the new ones are distinct, exactly x's own
    // rank of them remains, and the index stays inside its shape.
    for (std::int64_t i = 0, from = 0; i < rank; ++i)
      shape.push_back(std::binary_search(axes.begin(), axes.end(), i) ? 1 : x->shape[static_cast<std::size_t>(from++)]);
    return reshaped(*x, shape);
  }

  // The same values in another shape.
  Value reshaped(const Value& x, const Shape& shape) {
    // The row-major order of the values does not change, so a constant only gets a new shape. The
    // callers here pass shapes with the same number of elements.
    if (!x.tensor) return Value{nullptr, shape, x.constant};
    return Value{reshape(ctx, x.tensor, shape), shape, {}};
  }

  Result<Value> flatten(const OnnxNode& node) {
    auto x = input(node, 0);
    if (!x) return x;
    // The axis may also name the end: everything is outer.
    const auto axis = axis_of(node, node.int_attribute("axis", 1), x->shape.size() + 1, x->shape);
    if (!axis) return std::unexpected(axis.error());
    // (2, 3, 4) with axis 1 splits into (2) and (3, 4) and gives (2, 12). With axis 3 the inner
    // part is empty and counts as 1, which gives (24, 1).
    const Shape outer(x->shape.begin(), x->shape.begin() + *axis), inner(x->shape.begin() + *axis, x->shape.end());
    return reshaped(*x, Shape{elements(outer), elements(inner)});
  }

  // Joins the inputs one by one onto a copy of the first, which stays a constant as long as
  // everything joined is a one-dimensional constant.
  Result<Value> concat(const OnnxNode& node) {
    auto first = input(node, 0);
    if (!first) return first;
    const auto checked = axis_of(node, node.int_attribute("axis", 0), first->shape.size(), first->shape);
    if (!checked) return std::unexpected(checked.error());
    const auto axis = static_cast<std::size_t>(*checked);
    Value out = *first;
    for (std::size_t i = 1; i < node.inputs.size(); ++i) {
      auto next = input(node, i);
      if (!next) return next;
      Shape off_axis = out.shape, next_off_axis = next->shape;
      // The joined axis is blanked on both sides so that only the other axes are compared. Shapes
      // of different rank are left alone and differ by their length.
      if (next->shape.size() == out.shape.size()) off_axis[axis] = next_off_axis[axis] = 0;
      if (off_axis != next_off_axis)
        return std::unexpected(error(node, text(out.shape) + " and " + text(next->shape) + " differ off the axis"));
      Shape shape = out.shape;
      shape[axis] += next->shape[axis];
      // Lists are appended on the host, so that shape arithmetic stays constant: {1} and {200}
      // give {1, 200}. With more axes the values may have to interleave, which is left to ggml.
      if (!out.tensor && !next->tensor && shape.size() == 1) {
        out.constant.insert(out.constant.end(), next->constant.begin(), next->constant.end());
      } else {
        out.tensor = ggml_concat(ctx, tensor_of(out), tensor_of(*next), ggml_axis(shape.size(), *checked));
      }
      // Set last, because tensor_of above lays a constant out by the shape it had before this
      // join.
      out.shape = shape;
    }
    return out;
  }

  // Computes alpha * A * B + beta * C, with A as (M, K) and the result as (M, N).
  Result<Value> gemm(const OnnxNode& node) {
    auto a = input(node, 0);
    if (!a) return a;
    auto b = input(node, 1);
    if (!b) return b;
    if (node.int_attribute("transA", 0) != 0 || a->shape.size() != 2 || b->shape.size() != 2)
      return std::unexpected(error(node, "only A (M, K) times B or its transpose is supported"));
    const bool transposed = node.int_attribute("transB", 0) != 0;
    // mul_mat multiplies by rows of its first operand: B as (N, K).
    ggml_tensor* weight = transposed ? tensor_of(*b) : ggml_cont(ctx, ggml_transpose(ctx, tensor_of(*b)));
    // B is (N, K) when transB is set and (K, N) otherwise; K has to equal A's second dimension.
    const auto k = transposed ? b->shape[1] : b->shape[0], n = transposed ? b->shape[0] : b->shape[1];
    if (a->shape[1] != k) return std::unexpected(error(node, "shapes " + text(a->shape) + " and " + text(b->shape) + " do not multiply"));
    // For A (1, 512) and B (256, 512) with transB, ggml multiplies {512, 256} by {512, 1} and
    // returns {256, 1}, which is (1, 256) in ONNX order.
    ggml_tensor* out = ggml_mul_mat(ctx, weight, tensor_of(*a));
    if (const float alpha = node.float_attribute("alpha", 1.0f); alpha != 1.0f) out = ggml_scale(ctx, out, alpha);
    if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
      auto c = input(node, 2);
      if (!c) return c;
      ggml_tensor* bias = tensor_of(*c);
      if (const float beta = node.float_attribute("beta", 1.0f); beta != 1.0f) bias = ggml_scale(ctx, bias, beta);
      // ggml_add asserts that its second operand can be repeated over the first, so a misfit has
      // to become an error before the call.
      if (!ggml_can_repeat(bias, out)) return std::unexpected(error(node, "C " + text(c->shape) + " does not fit"));
      out = ggml_add(ctx, out, bias);
    }
    return Value{out, Shape{a->shape[0], n}, {}};
  }

  // Computes one node's result from the values recorded so far. build stores it under the node's
  // first output, so later nodes cannot read any further output.
  Result<Value> node_value(const OnnxNode& node, std::int64_t opset) {
    switch (node.op) {
      case OnnxOp::Add:
      case OnnxOp::Sub:
      case OnnxOp::Mul:
      case OnnxOp::Div: return binary(node);
      case OnnxOp::Conv: return conv(node);
      case OnnxOp::BatchNormalization: return batch_norm(node);
      case OnnxOp::ReduceMean:
      case OnnxOp::ReduceProd: return reduce(node);
      case OnnxOp::Transpose: return transpose(node);
      case OnnxOp::Unsqueeze: return unsqueeze(node, opset);
      case OnnxOp::Flatten: return flatten(node);
      case OnnxOp::Concat: return concat(node);
      case OnnxOp::Gemm: return gemm(node);
      // Even float values stay on the host here and become a tensor only if a later op asks
      // tensor_of for one.
      case OnnxOp::Constant: {
        const auto& v = *node.value;
        if (v.dims.size() > 4) return std::unexpected(error(node, "more than four dimensions"));
        Value out{nullptr, v.dims, {}};
        if (v.is_float) out.constant.assign(v.floats.begin(), v.floats.end());
        else out.constant.assign(v.ints.begin(), v.ints.end());
        return out;
      }
      case OnnxOp::Relu:
      case OnnxOp::Sqrt: {
        auto x = input(node, 0);
        if (!x) return x;
        // x is a copy made by input, so folding in place leaves the recorded constant as it was
        // for other nodes.
        if (!x->tensor) {
          for (auto& v : x->constant) v = node.op == OnnxOp::Relu ? std::max(v, 0.0) : std::sqrt(v);
          return x;
        }
        return Value{node.op == OnnxOp::Relu ? ggml_relu(ctx, x->tensor) : ggml_sqrt(ctx, x->tensor), x->shape, {}};
      }
      // Read from the tracked shape without adding a ggml node: (1, 200, 80) yields the constant
      // {1, 200, 80} of shape (3). The frame count is fixed within a build, so arithmetic on these
      // values can be folded as well.
      case OnnxOp::Shape: {
        auto x = input(node, 0);
        if (!x) return x;
        return Value{nullptr, Shape{static_cast<std::int64_t>(x->shape.size())},
                     std::vector<double>(x->shape.begin(), x->shape.end())};
      }
      case OnnxOp::Gather: {
        auto data = input(node, 0);
        if (!data) return data;
        auto indices = input(node, 1);
        if (!indices) return indices;
        if (data->tensor || indices->tensor || data->shape.size() != 1 || node.int_attribute("axis", 0) != 0)
          return std::unexpected(error(node, "only gathering from a constant list is supported"));
        // The result takes the shape of the indices, so a scalar index picks a scalar.
        Value out{nullptr, indices->shape, {}};
        const auto n = static_cast<std::int64_t>(data->constant.size());
        for (const auto index : indices->constant) {
          auto i = static_cast<std::int64_t>(index);
          // Negative indices count from the end: -1 into {1, 200, 80} becomes 2 and picks 80.
          if (i < 0) i += n;
          if (i < 0 || i >= n) return std::unexpected(error(node, "index " + std::to_string(i) + " out of range"));
          out.constant.push_back(data->constant[static_cast<std::size_t>(i)]);
        }
        return out;
      }
      case OnnxOp::Cast: {
        auto x = input(node, 0);
        if (!x) return x;
        const auto to = node.int_attribute("to", 0);
        if (to != 1 && to != 7) return std::unexpected(error(node, "cast to data type " + std::to_string(to) + " is not supported"));
        if (x->tensor && to != 1) return std::unexpected(error(node, "a tensor stays float"));
        // Only this cast changes a constant's values, by dropping the fraction: 2.7 becomes 2 and
        // -2.7 becomes -2.
        if (!x->tensor && to == 7)
          for (auto& v : x->constant) v = std::trunc(v);
        return x;
      }
    }
    // Each op in the enum returns above; this catches one added to it without a case here.
    return std::unexpected(error(node, "op is not supported"));
  }
};

}  // namespace

// What run needs from a build. The tensors belong to the context passed to build, so they must not
// be used after it is freed.
struct SpeakerNetwork::Built {
  ggml_tensor* input = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> uploads;
};

// Gives back a network whose graph has been built once already, or the first error met. On an
// early return the unique_ptr destroys the partly set up network.
Result<std::unique_ptr<SpeakerNetwork>> SpeakerNetwork::create(OnnxGraph graph, std::int32_t threads) {
  if (!ensure_compute_backends()) return std::unexpected(CaptureError::speaker_model(kNoCpuBackend));
  std::unique_ptr<SpeakerNetwork> network(new SpeakerNetwork());
  network->graph_ = std::move(graph);
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  network->backend_ = ggml_backend_dev_init(cpu, nullptr);
  if (network->backend_ == nullptr) return std::unexpected(CaptureError::speaker_model("the CPU backend did not start"));
  using SetThreads = void (*)(ggml_backend_t, int);
  // The setter is looked up by name in the backend's registry. If the lookup finds nothing, the
  // backend keeps its default thread count.
  if (auto set_threads = reinterpret_cast<SetThreads>(
          ggml_backend_reg_get_proc_address(ggml_backend_dev_backend_reg(cpu), "ggml_backend_set_n_threads")))
    set_threads(network->backend_, threads);
  // This has to come before any build, which takes weights and batch-norm statistics by name from
  // the map filled here.
  if (auto uploaded = network->upload_weights(); !uploaded) return std::unexpected(uploaded.error());
  network->allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(network->backend_));

  // A dry build: every node's op, attributes and shapes are checked now.
  ggml_init_params params{ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  auto built = network->build(ctx, kProbeFrames);
  // The trial's tensors go with the context; only its success or its error is read after this.
  ggml_free(ctx);
  if (!built) return std::unexpected(built.error());
  return network;
}

// Puts the float initializers and folded batch-norm statistics into one backend buffer. Host
// values are gathered first, then a header is made for each tensor, then all are allocated
// together, and only then can the data be copied in.
Result<void> SpeakerNetwork::upload_weights() {
  // The host values of every float initializer, and per batch norm its scale and shift.
  std::map<std::string, std::pair<Shape, std::vector<float>>> host;
  for (const auto& [name, tensor] : graph_.initializers)
    if (tensor.is_float) host.emplace(name, std::pair{tensor.dims, tensor.floats});
  for (const auto& node : graph_.nodes) {
    if (node.op != OnnxOp::BatchNormalization) continue;
    const auto fail = [&](const std::string& why) {
      return std::unexpected(CaptureError::speaker_model("node " + node.outputs.front() + " (BatchNormalization): " + why));
    };
    if (node.int_attribute("training_mode", 0) != 0) return fail("training mode is not supported");
    if (node.inputs.size() != 5) return fail("expected five inputs");
    std::vector<const OnnxTensor*> stats;
    // Inputs 1 to 4 are scale, bias, mean and variance, so stats[0] to stats[3] hold them in that
    // order.
    for (std::size_t i = 1; i < 5; ++i) {
      const auto found = graph_.initializers.find(node.inputs[i]);
      if (found == graph_.initializers.end() || !found->second.is_float) return fail("its statistics are not constants");
      stats.push_back(&found->second);
    }
    const std::size_t channels = stats[0]->floats.size();
    for (const auto* s : stats)
      if (s->floats.size() != channels || s->dims.size() != 1) return fail("statistics of different sizes");
    const double epsilon = node.float_attribute("epsilon", 1e-5f);
    std::vector<float> scale(channels), shift(channels);
    // (x - mean) * scale / sqrt(variance + epsilon) + bias is rearranged into x * s + (bias - mean
    // * s). With scale 2, variance 4, mean 3 and bias 1, and epsilon left out, s is 1 and the
    // shift is -2.
    for (std::size_t c = 0; c < channels; ++c) {
      const double s = stats[0]->floats[c] / std::sqrt(static_cast<double>(stats[3]->floats[c]) + epsilon);
      scale[c] = static_cast<float>(s);
      shift[c] = static_cast<float>(stats[1]->floats[c] - stats[2]->floats[c] * s);
    }
    const Shape dims{static_cast<std::int64_t>(channels)};
    // Named after the node's output: a tensor or another node of that name would take their place.
    if (!host.emplace(node.outputs.front() + "#scale", std::pair{dims, std::move(scale)}).second ||
        !host.emplace(node.outputs.front() + "#shift", std::pair{dims, std::move(shift)}).second)
      return fail("its output's name is taken by another tensor's statistics");
  }

  // Room for headers only: no_alloc is true, so the data goes into the backend's buffer and not
  // into this context.
  ggml_init_params params{ggml_tensor_overhead() * (host.size() + 1), nullptr, true};
  weights_ctx_ = ggml_init(params);
  for (const auto& [name, value] : host) {
    const auto& dims = value.first;
    if (dims.size() > 4) return std::unexpected(CaptureError::speaker_model("tensor " + name + " has more than four dimensions"));
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < dims.size(); ++i) ne[ggml_axis(dims.size(), static_cast<std::int64_t>(i))] = dims[i];
    // A scalar has no dims, but ggml needs at least one dimension, hence the lower bound of 1.
    ggml_tensor* t = ggml_new_tensor(weights_ctx_, GGML_TYPE_F32, std::max<int>(1, static_cast<int>(dims.size())), ne);
    weights_.emplace(name, t);
  }
  // Allocates every tensor the context holds at this moment, so all headers have to exist by now.
  weights_buffer_ = ggml_backend_alloc_ctx_tensors(weights_ctx_, backend_);
  // ggml also returns null when there was nothing to allocate, so null is a failure only if there
  // are tensors.
  if (weights_buffer_ == nullptr && !host.empty())
    return std::unexpected(CaptureError::speaker_model("no memory for the weights"));
  for (const auto& [name, value] : host)
    ggml_backend_tensor_set(weights_.at(name), value.second.data(), 0, value.second.size() * sizeof(float));
  // The weights live in the backend's buffer now; the graph keeps only shapes and integers.
  for (auto& [name, tensor] : graph_.initializers)
    if (tensor.is_float) std::vector<float>().swap(tensor.floats);
  return {};
}

// Translates the whole graph for one frame count into ctx, creating headers without data. It
// changes nothing in the network, so create and run can call it for different lengths.
Result<SpeakerNetwork::Built> SpeakerNetwork::build(ggml_context* ctx, std::size_t frames) const {
  Builder builder{ctx, weights_, graph_.initializers, {}, {}};
  Built built;
  // ONNX (1, frames, features) in ggml's order: the features of one frame lie side by side, which
  // is the layout run's span must have.
  built.input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, graph_.features, static_cast<std::int64_t>(frames), 1);
  ggml_set_input(built.input);
  builder.values[graph_.input] = Value{built.input, Shape{1, static_cast<std::int64_t>(frames), graph_.features}, {}};
  for (const auto& node : graph_.nodes) {
    auto value = builder.node_value(node, graph_.opset);
    if (!value) return std::unexpected(value.error());
    // ggml has four dimensions and helpers such as tensor_of fill arrays of four, so a larger
    // shape must not reach the next node.
    if (value->shape.size() > 4) return std::unexpected(builder.error(node, "more than four dimensions"));
    builder.values[node.outputs.front()] = std::move(*value);
  }
  const auto output = builder.values.find(graph_.output);
  // run feeds one input and reads the output as one flat embedding, so a constant or a batch other
  // than 1 is refused.
  if (output == builder.values.end() || !output->second.tensor || output->second.shape.size() != 2 ||
      output->second.shape[0] != 1)
    return std::unexpected(CaptureError::speaker_model("output " + graph_.output + " is not one embedding per input"));
  built.output = output->second.tensor;
  // The output flag keeps the allocator from reusing this memory for other tensors, so it can
  // still be read after the computation.
  ggml_set_output(built.output);
  built.uploads = std::move(builder.uploads);
  return built;
}

// The span has to hold frames times the graph's feature count, frame after frame. Runs share one
// allocator and one backend, so they must not overlap in time.
Result<std::vector<float>> SpeakerNetwork::run(std::span<const float> features, std::size_t frames) {
  ggml_init_params params{ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false), nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), &ggml_free);
  auto built = build(ctx.get(), frames);
  if (!built) return std::unexpected(built.error());
  ggml_cgraph* graph = ggml_new_graph_custom(ctx.get(), kMaxNodes, false);
  // Walks back from the output, so the graph contains only what the output depends on.
  ggml_build_forward_expand(graph, built->output);
  // The allocator keeps its buffer between runs and enlarges it when a longer input needs more.
  if (!ggml_gallocr_alloc_graph(allocator_, graph))
    return std::unexpected(CaptureError::speaker_model("no memory for " + std::to_string(frames) + " frames"));
  // The tensors have an address only after allocation, so nothing can be written earlier. Input
  // and constants are written on each run because each build makes new tensors.
  ggml_backend_tensor_set(built->input, features.data(), 0, features.size_bytes());
  for (const auto& [tensor, values] : built->uploads)
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
  if (ggml_backend_graph_compute(backend_, graph) != GGML_STATUS_SUCCESS)
    return std::unexpected(CaptureError::speaker_model("the network's computation failed"));
  std::vector<float> out(static_cast<std::size_t>(ggml_nelements(built->output)));
  // Copied out because the tensor goes with the context and the next run uses its memory again.
  ggml_backend_tensor_get(built->output, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// The allocator and the weights' buffer were made from the backend, so the backend goes last. The
// null checks cover a network whose creation stopped midway.
SpeakerNetwork::~SpeakerNetwork() {
  if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
  if (weights_buffer_ != nullptr) ggml_backend_buffer_free(weights_buffer_);
  if (weights_ctx_ != nullptr) ggml_free(weights_ctx_);
  if (backend_ != nullptr) ggml_backend_free(backend_);
}

}  // namespace meeting_capture::detail
