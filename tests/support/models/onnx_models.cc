#include "support/models/onnx_models.h"

#include <fstream>
#include <stdexcept>

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include "face/local/loader.h"

namespace tessary::testing {
namespace {

constexpr std::int64_t kIrVersion = 8;
constexpr std::int64_t kOpset = 17;

void set_float_type(onnx::ValueInfoProto* info, const TensorSpec& spec) {
  info->set_name(spec.name);
  auto* tensor = info->mutable_type()->mutable_tensor_type();
  tensor->set_elem_type(onnx::TensorProto::FLOAT);
  for (auto d : spec.shape) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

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

void save(const onnx::ModelProto& model, const std::filesystem::path& path) {
  onnx::checker::check_model(model);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !model.SerializeToOstream(&out)) {
    throw std::runtime_error("writing model " + path.string());
  }
}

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
  for (const auto& r : face::kRecognizers) {
    all.push_back({r.file, {"input", {1, 3, 112, 112}}, {{"output", {1, 512}}}});
  }
  all.push_back(
      {face::kJerseyDetectorFile, {"images", {1, 3, 640, 640}}, {{"output0", {1, 5, 8400}}}});
  all.push_back({face::kJerseyReaderFile, {"input", {1, 3, 32, 128}}, {{"output", {1, 26, 11}}}});
  all.push_back({face::kColorRegionFile, {"input", {1, 3, 192, 192}}, {{"output", {1, 7}}}});
  return all;
}

}  // namespace

void write_constant_model(const std::filesystem::path& path, const TensorSpec& input,
                          const std::vector<TensorSpec>& outputs, float value) {
  auto model = empty_model(path.stem().string());
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), input);
  for (const auto& out : outputs) {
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

void write_add_one_model(const std::filesystem::path& path,
                         const std::vector<std::int64_t>& shape) {
  auto model = empty_model("add_one");
  auto* graph = model.mutable_graph();
  set_float_type(graph->add_input(), {"pixels_in", shape});
  *graph->add_initializer() = float_tensor("one", {}, 1.0f);
  *graph->add_initializer() = float_tensor("two", {}, 2.0f);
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

void write_standin_model(const std::filesystem::path& models_dir, std::string_view file_name) {
  for (const auto& s : standins()) {
    if (s.file == file_name) {
      write_constant_model(models_dir / s.file, s.input, s.outputs);
      return;
    }
  }
  throw std::invalid_argument("no stand-in model named " + std::string(file_name));
}

void write_corrupt_model(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "this is not an ONNX model\n";
}

std::vector<std::string> engine_model_files() {
  std::vector<std::string> names;
  for (const auto& s : standins()) names.emplace_back(s.file);
  return names;
}

}  // namespace tessary::testing
