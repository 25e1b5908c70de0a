/*
 * Builds small ONNX models in memory with the ONNX protobuf classes and writes them to disk for
 * tests. Each public writer starts from empty_model, declares a fixed-shape float input with
 * set_float_type, adds initializers and nodes through the helpers in the anonymous namespace,
 * declares its outputs and ends with save, which validates the model before writing it. Constant
 * tensors come from float_values (exact values, count checked against the shape), float_tensor
 * (one repeated value) and int64_values (1-D shape and index operands). standins() is the one
 * table of engine file names with their input and output specs, shared by write_standin_model and
 * engine_model_files.
 */
#include "support/models/onnx_models.h"

#include <fstream>
#include <stdexcept>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "face/local/loader.h"

namespace tessary::testing {
namespace {

constexpr std::int64_t kIrVersion = 8;
// Written into every model by empty_model; ReduceMean below takes its axes as an attribute, the
// form this opset still accepts.
constexpr std::int64_t kOpset = 17;

// Declares a graph input or output as float32 with every dimension fixed to spec.shape, none left
// symbolic; {1, 3, 640, 640} gives four fixed dims.
void set_float_type(onnx::ValueInfoProto* info, const TensorSpec& spec) {
  info->set_name(spec.name);
  auto* tensor = info->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::FLOAT);
  for (auto d : spec.shape) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

// Every writer starts here: IR version, producer name and one opset import at kOpset. Callers pass
// the file's stem, so a model written to models/det.onnx gets a graph named det.
onnx::ModelProto empty_model(const std::string& graph_name) {
  onnx::ModelProto model;
  model.set_ir_version(kIrVersion);
  model.set_producer_name("tessary-tests");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(kOpset);
  model.mutable_graph()->set_name(graph_name);
  return model;
}

// Row-major values whose count must equal the product of the dims, or std::invalid_argument names
// the tensor: shape {2, 3} needs six values, and an empty shape makes a scalar needing exactly
// one.
onnx::TensorProto float_values(const std::string& name, const std::vector<std::int64_t>& shape,
                               const std::vector<float>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  std::size_t count = 1;
  for (auto d : shape) {
    t.add_dims(d);
    count *= static_cast<std::size_t>(d);
  }
  if (values.size() != count) throw std::invalid_argument("tensor " + name + ": wrong value count");
  for (float v : values) t.add_float_data(v);
  return t;
}

// Always a 1-D INT64 tensor of length values.size(), used as Slice starts and ends and as Reshape
// targets; {1, 147} is a two-element tensor.
onnx::TensorProto int64_values(const std::string& name, const std::vector<std::int64_t>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(static_cast<std::int64_t>(values.size()));
  for (auto v : values) t.add_int64_data(v);
  return t;
}

// Appends a node with one output and names the node after that output; the node is returned so
// callers can add attributes.
onnx::NodeProto* add_node(onnx::GraphProto* graph, const std::string& op,
                          const std::vector<std::string>& inputs, const std::string& output) {
  auto* node = graph->add_node();
  node->set_op_type(op);
  node->set_name(output);
  for (const auto& in : inputs) node->add_input(in);
  node->add_output(output);
  return node;
}

// A single-integer attribute, such as Concat's axis or ReduceMean's keepdims.
void set_int_attribute(onnx::NodeProto* node, const std::string& name, std::int64_t value) {
  auto* a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

// Fills every element with one value, so there is no count to check; an empty shape leaves count
// at 1 and gives a scalar, which is how tiny, one and two become single numbers that broadcast.
onnx::TensorProto float_tensor(const std::string& name, const std::vector<std::int64_t>& shape,
                               float value) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  std::int64_t count = 1;
  for (auto d : shape) {
    t.add_dims(d);
    count *= d;
  }
  for (std::int64_t i = 0; i < count; ++i) t.add_float_data(value);
  return t;
}

// The checker runs first and throws on an invalid model, so a bad graph fails before any file is
// created or truncated; then parent directories are made and the binary protobuf written, with
// std::runtime_error when the file cannot be opened or serialisation fails.
void save(const onnx::ModelProto& model, const std::filesystem::path& path) {
  onnx::checker::check_model(model);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !model.SerializeToOstream(&out)) {
    throw std::runtime_error("writing model " + path.string());
  }
}

// One engine model: its file name, its single input spec and its outputs in the order the graph
// declares them.
struct Standin {
  std::string_view file;
  TensorSpec input;
  std::vector<TensorSpec> outputs;
};

// The production models' inputs and outputs: SCRFD's nine heads (scores, boxes and
// landmarks for strides 8, 16 and 32, two anchors per place on a 640 input), the
// recogniser's 512 values, YOLO's (1, 5, 8400) boxes, PARSeq's (1, L, V) logits and the
// colour-region model's seven values.
std::vector<Standin> standins() {
  // Detector rows follow from the comment above: 640 / 8 = 80, and 80 × 80 places × 2 anchors =
  // 12800; stride 16 gives 40 × 40 × 2 = 3200 and stride 32 gives 20 × 20 × 2 = 800. The last
  // dimension is 1, 4 and 10 for the score, box and landmark heads.
  std::vector<Standin> all;
  all.push_back({face::kDetectorFile,
                 {"input.1", {1, 3, 640, 640}},
                 {{"448", {12800, 1}},
                  {"471", {3200, 1}},
                  {"494", {800, 1}},
                  {"451", {12800, 4}},
                  {"474", {3200, 4}},
                  {"497", {800, 4}},
                  {"454", {12800, 10}},
                  {"477", {3200, 10}},
                  {"500", {800, 10}}}});
  // One entry per file in face::kRecognizers, all with the same 112 × 112 input and 512-value
  // output.
  for (const auto& r : face::kRecognizers) {
    all.push_back({r.file, {"input", {1, 3, 112, 112}}, {{"output", {1, 512}}}});
  }
  all.push_back(
      {face::kJerseyDetectorFile, {"images", {1, 3, 640, 640}}, {{"output0", {1, 5, 8400}}}});
  all.push_back({face::kJerseyReaderFile, {"input", {1, 3, 32, 128}}, {{"output", {1, 26, 11}}}});
  all.push_back({face::kColorRegionFile, {"input", {1, 3, 192, 192}}, {{"output", {1, 7}}}});
  return all;
}

// A list-of-integers attribute such as kernel_shape, pads or strides.
void set_ints_attribute(onnx::NodeProto* node, const std::string& name,
                        const std::vector<std::int64_t>& values) {
  auto* a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (auto v : values) a->add_ints(v);
}

// Product of the dims; an empty shape gives 1. Used to spot the 800-element score head.
std::size_t element_count(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= static_cast<std::size_t>(d);
  return n;
}

// Small deterministic weights in -scale..scale.
std::vector<float> pseudo_random(std::size_t n, float scale, std::uint32_t seed) {
  std::vector<float> out(n);
  // The +1 keeps x from being zero when seed is 0: a zero state stays zero under the shift-xor
  // steps and would make every value -scale.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // x % 20001 runs from 0 to 20000, so before scaling the value runs from -1.0 to +1.0 in steps
    // of 0.0001; a remainder of 10000 gives 0 and 20000 gives +scale. The same n, scale and seed
    // always give the same weights.
    v = (static_cast<float>(x % 20001) / 10000.0f - 1.0f) * scale;
  }
  return out;
}

// `layers` 3 × 3 convolutions with ReLU after `from` (c_in channels); returns the last
// feature map's name.
std::string add_conv_stack(onnx::GraphProto* graph, const std::string& from, std::int64_t c_in,
                           std::int64_t channels, int layers, std::int64_t first_stride,
                           const std::string& prefix) {
  // x names the current feature map and in is its channel count; each layer reads both and then
  // replaces them.
  std::string x = from;
  std::int64_t in = c_in;
  for (int l = 0; l < layers; ++l) {
    // Names carry prefix and layer index (det0_w, det0_conv, ...) to keep stacks apart. Weights
    // are channels × in × 3 × 3, scaled by 1 / (3 · in) (1/9 for a first layer over 3 channels)
    // and seeded by l + 1, so layer l of any stack with the same shapes gets the same weights;
    // biases are all 0.01.
    const std::string id = prefix + std::to_string(l);
    *graph->add_initializer() = float_values(
        id + "_w", {channels, in, 3, 3},
        pseudo_random(static_cast<std::size_t>(channels * in * 9),
                      1.0f / static_cast<float>(in * 3), static_cast<std::uint32_t>(l + 1)));
    *graph->add_initializer() = float_tensor(id + "_b", {channels}, 0.01f);
    auto* conv = add_node(graph, "Conv", {x, id + "_w", id + "_b"}, id + "_conv");
    set_ints_attribute(conv, "kernel_shape", {3, 3});
    set_ints_attribute(conv, "pads", {1, 1, 1, 1});
    // Pads of 1 keep a 3 × 3 convolution's size at stride 1; only layer 0 uses first_stride, so
    // with 2 a 640 input becomes floor((640 + 2 - 3) / 2) + 1 = 320 and stays 320 through the rest
    // of the stack.
    const std::int64_t stride = l == 0 ? first_stride : 1;
    set_ints_attribute(conv, "strides", {stride, stride});
    add_node(graph, "Relu", {id + "_conv"}, id + "_relu");
    x = id + "_relu";
    in = channels;
  }
  return x;
}

}  // namespace

void write_constant_outputs_model(const std::filesystem::path& path, const TensorSpec& input,
                                  const std::vector<ConstantOutput>& outputs) {
  // The declared input is never read by any node.
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  for (const auto& out : outputs) {
    // Each output is a Constant node named after it, holding float_values, which throws when
    // values does not fit the shape.
    auto* node = add_node(graph, "Constant", {}, out.spec.name);
    auto* attr = node->add_attribute();
    attr->set_name("value");
    attr->set_type(onnx::AttributeProto::TENSOR);
    *attr->mutable_t() = float_values(out.spec.name + "_value", out.spec.shape, out.values);
    set_float_type(graph->add_output(), out.spec);
  }
  save(model, path);
}

void write_red_cell_detector(const std::filesystem::path& path,
                             const std::vector<ConstantOutput>& heads) {
  const TensorSpec input{"input.1", {1, 3, 640, 640}};
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  *graph->add_initializer() = int64_values("red_starts", {0, 0, 0, 0});
  *graph->add_initializer() = int64_values("red_ends", {1, 1, 640, 640});
  *graph->add_initializer() = int64_values("cells_shape", {400, 1});
  *graph->add_initializer() = int64_values("rows_shape", {800, 1});
  // Keeps only channel 0 at full size: (1, 1, 640, 640).
  add_node(graph, "Slice", {input.name, "red_starts", "red_ends"}, "red");
  // 32 × 32 blocks at stride 32 turn 640 × 640 into a 20 × 20 grid, 400 cell means in row-major
  // cell order.
  auto* pool = add_node(graph, "AveragePool", {"red"}, "red_cells");
  set_ints_attribute(pool, "kernel_shape", {32, 32});
  set_ints_attribute(pool, "strides", {32, 32});
  // (1, 1, 20, 20) becomes (400, 1), and joining it with itself along axis 1 gives (400, 2): each
  // row holds the same cell score twice, one per anchor.
  add_node(graph, "Reshape", {"red_cells", "cells_shape"}, "cell_scores");
  set_int_attribute(add_node(graph, "Concat", {"cell_scores", "cell_scores"}, "anchor_scores"),
                    "axis", 1);
  for (const auto& head : heads) {
    // {800, 1} qualifies; {800, 4} (3200 elements) and {3200, 1} do not. Reshaping (400, 2) to
    // {800, 1} row-major makes rows 2k and 2k + 1 both hold cell k's mean.
    const bool pooled = element_count(head.spec.shape) == 800 && head.spec.shape.back() == 1;
    if (pooled) {
      const std::string shape_name = "pooled_shape_" + head.spec.name;
      *graph->add_initializer() = int64_values(shape_name, head.spec.shape);
      add_node(graph, "Reshape", {"anchor_scores", shape_name}, head.spec.name);
    } else {
      // Every other head is a constant of its given values, which must fit its shape or
      // float_values throws.
      auto* node = add_node(graph, "Constant", {}, head.spec.name);
      auto* attr = node->add_attribute();
      attr->set_name("value");
      attr->set_type(onnx::AttributeProto::TENSOR);
      *attr->mutable_t() = float_values(head.spec.name + "_value", head.spec.shape, head.values);
    }
    set_float_type(graph->add_output(), head.spec);
  }
  save(model, path);
}

void write_pooled_linear_recognizer(const std::filesystem::path& path, std::int64_t outputs,
                                    const std::vector<float>& weights) {
  const TensorSpec input{"input", {1, 3, 112, 112}};
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  *graph->add_initializer() = float_values("weights", {147, outputs}, weights);
  *graph->add_initializer() = int64_values("flat_shape", {1, 147});
  // 16 × 16 pooling at stride 16 shrinks 112 × 112 to 7 × 7 per channel, 3 × 49 = 147 values;
  // weights needs 147 × outputs entries or float_values throws.
  auto* pool = add_node(graph, "AveragePool", {input.name}, "pooled");
  set_ints_attribute(pool, "kernel_shape", {16, 16});
  set_ints_attribute(pool, "strides", {16, 16});
  // Reshape flattens (1, 3, 7, 7) channel-major into (1, 147), so weight rows 0 to 48 meet channel
  // 0's blocks; MatMul by (147, outputs) gives (1, outputs).
  add_node(graph, "Reshape", {"pooled", "flat_shape"}, "flat");
  add_node(graph, "MatMul", {"flat", "weights"}, "output");
  set_float_type(graph->add_output(), {"output", {1, outputs}});
  save(model, path);
}

void write_conv_detector(const std::filesystem::path& path,
                         const std::vector<ConstantOutput>& heads, std::int64_t channels,
                         int layers) {
  const TensorSpec input{"input.1", {1, 3, 640, 640}};
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  // Stride 2 on the first layer runs the whole stack on 320 × 320 maps.
  const std::string features = add_conv_stack(graph, input.name, 3, channels, layers, 2, "det");
  // ReduceMean with no axes averages over every dimension, and keepdims 0 leaves a scalar, which
  // broadcasts when added to heads of any shape.
  auto* mean = add_node(graph, "ReduceMean", {features}, "feature_mean");
  set_int_attribute(mean, "keepdims", 0);
  *graph->add_initializer() = float_tensor("tiny", {}, 1e-6f);
  add_node(graph, "Mul", {"feature_mean", "tiny"}, "nudge");
  // Each head is its constant initializer plus the scalar nudge, so output names and shapes match
  // heads exactly; values must fit the shapes or float_values throws.
  for (const auto& head : heads) {
    *graph->add_initializer() =
        float_values(head.spec.name + "_value", head.spec.shape, head.values);
    add_node(graph, "Add", {head.spec.name + "_value", "nudge"}, head.spec.name);
    set_float_type(graph->add_output(), head.spec);
  }
  save(model, path);
}

void write_conv_recognizer(const std::filesystem::path& path, std::int64_t channels, int layers) {
  const TensorSpec input{"input", {1, 3, 112, 112}};
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  // Stride 1 keeps 112 × 112 maps, so the 16 × 16 pooling below gives 7 × 7 per channel.
  const std::string features = add_conv_stack(graph, input.name, 3, channels, layers, 1, "rec");
  auto* pool = add_node(graph, "AveragePool", {features}, "pooled");
  set_ints_attribute(pool, "kernel_shape", {16, 16});
  set_ints_attribute(pool, "strides", {16, 16});
  // channels × 7 × 7 features, e.g. 392 for 8 channels, mapped to 512 outputs by weights of scale
  // 0.1 from the fixed seed 99.
  const std::int64_t flat = channels * 49;
  *graph->add_initializer() = int64_values("flat_shape", {1, flat});
  *graph->add_initializer() = float_values(
      "weights", {flat, 512}, pseudo_random(static_cast<std::size_t>(flat * 512), 0.1f, 99));
  add_node(graph, "Reshape", {"pooled", "flat_shape"}, "flat");
  add_node(graph, "MatMul", {"flat", "weights"}, "output");
  set_float_type(graph->add_output(), {"output", {1, 512}});
  save(model, path);
}

void write_constant_model(const std::filesystem::path& path, const TensorSpec& input,
                          const std::vector<TensorSpec>& outputs, float value) {
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  for (const auto& out : outputs) {
    // Built by hand rather than with add_node, so the node is named const_ plus the output; the
    // tensor comes from float_tensor, so any shape is accepted and every element equals value.
    auto* node = graph->add_node();
    node->set_op_type("Constant");
    node->set_name("const_" + out.name);
    node->add_output(out.name);
    auto* attr = node->add_attribute();
    attr->set_name("value");
    attr->set_type(onnx::AttributeProto::TENSOR);
    *attr->mutable_t() = float_tensor(out.name + "_value", out.shape, value);
    set_float_type(graph->add_output(), out);
  }
  save(model, path);
}

void write_tensor_model(const std::filesystem::path& path, const TensorSpec& input,
                        const TensorSpec& output, const std::vector<float>& values) {
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  // values needs exactly as many entries as output.shape has elements, e.g. seven for {1, 7}, or
  // float_values throws.
  auto* node = add_node(graph, "Constant", {}, output.name);
  auto* attr = node->add_attribute();
  attr->set_name("value");
  attr->set_type(onnx::AttributeProto::TENSOR);
  *attr->mutable_t() = float_values(output.name + "_value", output.shape, values);
  set_float_type(graph->add_output(), output);
  save(model, path);
}

void write_mean_color_model(const std::filesystem::path& path, const TensorSpec& input,
                            const std::string& output_name, std::int64_t rows, std::int64_t cols,
                            const std::vector<float>& weights, const std::vector<float>& bias) {
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  *graph->add_initializer() = float_values("weights", {3, rows * cols}, weights);
  *graph->add_initializer() = float_values("bias", {rows * cols}, bias);
  *graph->add_initializer() = int64_values("out_shape", {1, rows, cols});
  // Averages each plane over axes 2 and 3 and drops them with keepdims 0, giving (1, 3) for any H
  // and W.
  auto* mean = add_node(graph, "ReduceMean", {input.name}, "mean_rgb");
  auto* axes = mean->add_attribute();
  axes->set_name("axes");
  axes->set_type(onnx::AttributeProto::INTS);
  axes->add_ints(2);
  axes->add_ints(3);
  set_int_attribute(mean, "keepdims", 0);
  // (1, 3) × (3, rows · cols) gives (1, rows · cols); bias broadcasts over it and Reshape lays the
  // result out row-major as (1, rows, cols). With rows 2 and cols 3, weights needs 18 values and
  // bias 6.
  add_node(graph, "MatMul", {"mean_rgb", "weights"}, "weighted");
  add_node(graph, "Add", {"weighted", "bias"}, "logits");
  add_node(graph, "Reshape", {"logits", "out_shape"}, output_name);
  set_float_type(graph->add_output(), {output_name, {1, rows, cols}});
  save(model, path);
}

void write_probe_model(const std::filesystem::path& path, const TensorSpec& input,
                       const std::string& output_name, const std::vector<float>& boxes,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& probes) {
  // n candidates; boxes must hold 4 · n values or float_values throws.
  const auto n = static_cast<std::int64_t>(probes.size());
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  *graph->add_initializer() = float_values("boxes", {1, 4, n}, boxes);
  *graph->add_initializer() = int64_values("score_shape", {1, 1, 1});
  std::vector<std::string> scores;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::string id = std::to_string(k);
    // Slicing from (0, 0, row, col) to (1, 1, row + 1, col + 1) picks channel 0's single pixel,
    // shape (1, 1, 1, 1), reshaped to (1, 1, 1) so the scores can be joined along axis 2.
    const auto [row, col] = probes[static_cast<std::size_t>(k)];
    *graph->add_initializer() = int64_values("starts_" + id, {0, 0, row, col});
    *graph->add_initializer() = int64_values("ends_" + id, {1, 1, row + 1, col + 1});
    add_node(graph, "Slice", {input.name, "starts_" + id, "ends_" + id}, "pixel_" + id);
    add_node(graph, "Reshape", {"pixel_" + id, "score_shape"}, "score_" + id);
    scores.push_back("score_" + id);
  }
  // The N scores side by side make the (1, 1, N) score row under the (1, 4, N) boxes.
  set_int_attribute(add_node(graph, "Concat", scores, "score_row"), "axis", 2);
  // Boxes (1, 4, n) over the score row along axis 1 give (1, 5, n): with probes {(10, 20), (30,
  // 40)}, row 4 of column 1 holds the pixel at row 30, column 40.
  set_int_attribute(add_node(graph, "Concat", {"boxes", "score_row"}, output_name), "axis", 1);
  set_float_type(graph->add_output(), {output_name, {1, 5, n}});
  save(model, path);
}

void write_add_one_model(const std::filesystem::path& path,
                         const std::vector<std::int64_t>& shape) {
  // The graph is named add_one whatever the path.
  auto model = empty_model("add_one");
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), {"pixels_in", shape});
  *graph->add_initializer() = float_tensor("one", {}, 1.0f);
  *graph->add_initializer() = float_tensor("two", {}, 2.0f);
  // Both scalars broadcast over the input, so any declared shape works. The nodes are left
  // unnamed, and both read pixels_in directly, so times_two is the input times two, not plus_one
  // times two.
  auto* add = graph->add_node();
  add->set_op_type("Add");
  add->add_input("pixels_in");
  add->add_input("one");
  add->add_output("plus_one");
  auto* mul = graph->add_node();
  mul->set_op_type("Mul");
  mul->add_input("pixels_in");
  mul->add_input("two");
  mul->add_output("times_two");
  set_float_type(graph->add_output(), {"plus_one", shape});
  set_float_type(graph->add_output(), {"times_two", shape});
  save(model, path);
}

// Linear search over standins(); the first entry whose file matches exactly is written into
// models_dir under that name, with every output at the default value 0.
void write_standin_model(const std::filesystem::path& models_dir, std::string_view file_name) {
  for (const auto& s : standins()) {
    if (s.file == file_name) {
      write_constant_model(models_dir / s.file, s.input, s.outputs);
      return;
    }
  }
  throw std::invalid_argument("no stand-in model named " + std::string(file_name));
}

// Writes plain text without the checker or protobuf, so the file exists and has content but is not
// a model; parent directories are made first, as in save.
void write_corrupt_model(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "this is not an ONNX model\n";
}

// Names in standins() order: the detector, each recogniser, then the jersey detector, jersey
// reader and colour-region model.
std::vector<std::string> engine_model_files() {
  std::vector<std::string> names;
  for (const auto& s : standins()) names.emplace_back(s.file);
  return names;
}

}  // namespace tessary::testing
