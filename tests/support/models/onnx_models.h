// Small ONNX models written by the tests, with the ONNX protobuf: stand-ins for every model
// file of the recognition engine (each with its production input and output names and
// shapes), a working "add one" model and files that are not models. Every model is
// checked with ONNX's checker before it is written; all use IR version 8 and opset 17,
// which the runtime loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::testing {

struct TensorSpec {
  std::string name;
  std::vector<std::int64_t> shape;
};

// A model with one float32 input, which it ignores, and float32 outputs filled with
// `value`.
void write_constant_model(const std::filesystem::path& path, const TensorSpec& input,
                          const std::vector<TensorSpec>& outputs, float value = 0.0f);

// A model with one float32 input, which it ignores, and one float32 output holding `values`
// (row-major, as many as `output`'s shape has elements).
void write_tensor_model(const std::filesystem::path& path, const TensorSpec& input,
                        const TensorSpec& output, const std::vector<float>& values);

// A model with one float32 input, which it ignores, and float32 outputs holding fixed
// values, in the order given.
struct ConstantOutput {
  TensorSpec spec;
  std::vector<float> values;  // row-major, as many as the shape has elements
};
void write_constant_outputs_model(const std::filesystem::path& path, const TensorSpec& input,
                                  const std::vector<ConstantOutput>& outputs);

// A face detector over (1, 3, 640, 640) whose stride-32 score of grid cell k (both anchor
// rows) is the mean of the input's first plane over that 32 × 32 cell. `heads` gives the
// other eight heads and the stride-32 box and landmark heads as constants; its stride-32
// score head (800 rows, last dimension 1) is replaced by the pooled one.
void write_red_cell_detector(const std::filesystem::path& path,
                             const std::vector<ConstantOutput>& heads);

// A recogniser over (1, 3, 112, 112): the input average-pooled over 16 × 16 blocks
// (1, 3, 7, 7), flattened channel-major to 147 values, times `weights` (147 × outputs,
// row-major) gives the (1, outputs) output.
void write_pooled_linear_recognizer(const std::filesystem::path& path, std::int64_t outputs,
                                    const std::vector<float>& weights);

// Models for benchmarks, with the production contracts and real convolution work:
// `layers` 3 × 3 convolutions of `channels` channels at half the input's resolution (the
// detector) or at full resolution (the recogniser). The detector's heads hold `heads`'
// values plus a negligible (1e-6 ×) contribution of the convolutions, so the runtime
// cannot fold the work away; the recogniser's output is a linear map of its pooled
// features.
void write_conv_detector(const std::filesystem::path& path,
                         const std::vector<ConstantOutput>& heads, std::int64_t channels,
                         int layers);
void write_conv_recognizer(const std::filesystem::path& path, std::int64_t channels, int layers);

// A model over an image input (1, 3, H, W) whose output (1, rows, cols) is a linear function
// of the image's mean colour: output = [mean R, mean G, mean B] · weights + bias, with
// `weights` 3 × (rows · cols) row-major and `bias` rows · cols values.
void write_mean_color_model(const std::filesystem::path& path, const TensorSpec& input,
                            const std::string& output_name, std::int64_t rows, std::int64_t cols,
                            const std::vector<float>& weights, const std::vector<float>& bias);

// A model over an image input (1, 3, H, W) whose output (1, 5, N) holds constant box rows
// (`boxes`: 4 × N values, row-major: centre x, centre y, width, height) and a score row
// read from the image: the score of candidate k is the red plane's value at pixel
// `probes[k]` (row, column).
void write_probe_model(const std::filesystem::path& path, const TensorSpec& input,
                       const std::string& output_name, const std::vector<float>& boxes,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& probes);

// A model whose first output is its input plus one and whose second is its input times
// two; the input and output names are deliberately not the usual ones.
void write_add_one_model(const std::filesystem::path& path, const std::vector<std::int64_t>& shape);

// The stand-in for an engine model file (detector, any recogniser, the jersey pair, the
// colour-region model), chosen by its file name; throws for an unknown name.
void write_standin_model(const std::filesystem::path& models_dir, std::string_view file_name);

// Bytes that no runtime can parse as a model.
void write_corrupt_model(const std::filesystem::path& path);

// Every model file name the engine knows, the five recognisers included.
std::vector<std::string> engine_model_files();

}  // namespace tessary::testing
