/*
 * Loads the ONNX Runtime shared library once per process and builds model sessions on it.
 * load_onnx_runtime dlopens the library, resolves OrtGetApiBase, sets the C++ wrapper's API
 * pointer and creates the environment. It publishes the result through a process-wide pointer
 * under runtime_mu only after every step has succeeded. An OnnxSession must be constructed after
 * that load: it fetches the runtime, reads the model file into memory, sets options, and records
 * the first input's name and every output name. run wraps the caller's float buffer, runs under
 * the session's own mutex and copies each output into an owned Tensor.
 */
#include "face/local/onnx.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

// The API is taken from the library loaded at run time, never from a link-time symbol.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#include "core/error.h"

namespace tessary::face {
namespace {

// The loaded runtime. Never released: sessions may be dropped as late as the process's
// exit, and the runtime must outlive them.
struct Runtime {
  void* library = nullptr;
  // Starts empty (nullptr) and is replaced by a real environment only inside load_onnx_runtime.
  Ort::Env env{nullptr};
};

// Guards both the publishing of runtime and every read of it. load_onnx_runtime holds it for the
// whole load, so two threads racing to load open the library only once.
std::mutex runtime_mu;
Runtime* runtime = nullptr;  // set once, under runtime_mu

// Every session construction goes through here, so building an OnnxSession before a successful
// load throws instead of calling an API the wrapper has not been given.
Runtime& loaded_runtime() {
  std::lock_guard lock(runtime_mu);
  if (runtime == nullptr) throw Error("the ONNX Runtime library is not loaded");
  return *runtime;
}

// dlerror returns null when no error is pending, so a fixed text is used instead and every thrown
// message has content.
std::string dl_error() {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : std::string("unknown dynamic loader error");
}

// The whole model file is read into memory, and the session is then built from these bytes rather
// than from the path. in.bad() catches a read error partway through the file.
std::vector<char> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format("reading {}: {}", path.string(), std::strerror(errno)));
  return bytes;
}

}  // namespace

void load_onnx_runtime(const std::filesystem::path& library) {
  std::lock_guard lock(runtime_mu);
  // Any call after a successful load returns here, whatever path it names.
  if (runtime != nullptr) return;

  ::dlerror();
  // RTLD_NOW resolves every symbol now, so a broken library fails here rather than later.
  // RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw Error(dl_error());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    std::string message = dl_error();
    ::dlclose(handle);
    throw Error(message);
  }
  const OrtApiBase* base = get_api_base();
  // GetApi gives null when the loaded library cannot serve the API version these headers were
  // compiled against; the library's version string then goes into the message.
  const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    std::string version = base != nullptr ? base->GetVersionString() : "unknown";
    ::dlclose(handle);
    throw Error(
        fmt::format("ONNX Runtime {} does not offer API version {}", version, ORT_API_VERSION));
  }
  // This must come before any other Ort:: call, because with ORT_API_MANUAL_INIT the wrapper has
  // no API pointer until this sets it.
  Ort::InitApi(api);
  auto loaded = std::make_unique<Runtime>();
  loaded->library = handle;
  try {
    loaded->env = Ort::Env(ORT_LOGGING_LEVEL_WARNING, std::string(kOnnxEnvironmentName).c_str());
  } catch (const Ort::Exception& e) {
    // The library stays mapped: its code has run, and unloading it is not safe.
    throw Error(e.what());
  }
  // Published only once the environment exists, so a failure anywhere above leaves runtime null
  // and a later call tries the whole load again.
  runtime = loaded.release();
}

bool onnx_runtime_loaded() {
  std::lock_guard lock(runtime_mu);
  return runtime != nullptr;
}

struct OnnxSession::Impl {
  Ort::Session session{nullptr};
  std::string input_name;
  std::vector<std::string> output_names;
};

OnnxSession::OnnxSession(std::string name, std::filesystem::path path, ExecutionProvider provider)
    : name_(std::move(name)), path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  // Throws before touching the file when no runtime is loaded.
  Runtime& rt = loaded_runtime();
  const std::vector<char> bytes = read_file(path_);
  try {
    OrtSessionOptions* raw_options = nullptr;
    // The options are created through the raw API so a null result can be checked, and are then
    // owned by the wrapper on the next line.
    Ort::ThrowOnError(Ort::GetApi().CreateSessionOptions(&raw_options));
    if (raw_options == nullptr) throw Error("expected `session_options_ptr` to not be null");
    Ort::SessionOptions options(raw_options);
    if (provider == ExecutionProvider::kCoreML) {
      // Asked for by name: a runtime without it refuses, and the session runs on the CPU.
      try {
        options.AppendExecutionProvider("CoreML", {});
        // Set only when the append did not throw. For kCpu, coreml_ keeps its default of false.
        coreml_ = true;
      } catch (const Ort::Exception&) {
        coreml_ = false;
      }
    }
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(2);
    // Workers run the sessions between other work (decoding, warping); intra-op threads
    // spinning after each run would take that work's cores.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    impl_->session = Ort::Session(rt.env, bytes.data(), bytes.size(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    // run binds exactly one input, the first, so a model with no inputs is refused at
    // construction.
    if (impl_->session.GetInputCount() == 0) throw Error("the model has no inputs");
    // Copied into a std::string because the allocated name is freed at the end of this statement.
    impl_->input_name = impl_->session.GetInputNameAllocated(0, allocator).get();
    for (size_t i = 0; i < impl_->session.GetOutputCount(); ++i) {
      impl_->output_names.emplace_back(impl_->session.GetOutputNameAllocated(i, allocator).get());
    }
  } catch (const Ort::Exception& e) {
    // Runtime exceptions become tessary::Error. Errors from loaded_runtime and read_file are
    // thrown outside this try and pass through unchanged.
    throw Error(e.what());
  }
}

// Defaulted here, where Impl is a complete type, so the unique_ptr can destroy it.
OnnxSession::~OnnxSession() = default;

const std::vector<std::string>& OnnxSession::output_names() const {
  return impl_->output_names;
}

std::vector<Tensor> OnnxSession::run(std::span<const float> input,
                                     std::span<const std::int64_t> shape) {
  using Stage = OnnxRunError::Stage;
  // Starts null so that it can be assigned inside the try and used after it.
  Ort::Value value{nullptr};
  try {
    // The tensor points at the caller's buffer without copying it. The buffer outlives the Run
    // call because both live within this call.
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime only reads an input tensor; the API merely lacks a const overload.
    value = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()), input.size(),
                                            shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    throw OnnxRunError(Stage::kWrapInput, e.what());
  }
  const char* input_name = impl_->input_name.c_str();
  std::vector<const char*> output_names;
  // These pointers refer to the strings held in impl_, which live as long as the session.
  for (const auto& n : impl_->output_names) output_names.push_back(n.c_str());

  std::vector<Ort::Value> outputs;
  try {
    // Only Run itself holds the session lock; wrapping the input and copying the outputs happen
    // outside it.
    std::lock_guard lock(mu_);
    outputs = impl_->session.Run(Ort::RunOptions{nullptr}, &input_name, &value, 1,
                                 output_names.data(), output_names.size());
  } catch (const Ort::Exception& e) {
    throw OnnxRunError(Stage::kRun, e.what());
  }
  std::vector<Tensor> tensors;
  tensors.reserve(outputs.size());
  // Each output is copied into an owned Tensor because the Ort::Value objects are released on
  // return. The index i goes into every error so callers know which output failed.
  for (size_t i = 0; i < outputs.size(); ++i) {
    try {
      const Ort::Value& out = outputs[i];
      if (!out.IsTensor())
        throw OnnxRunError(Stage::kReadOutput, fmt::format("output {} is not a tensor", i), i);
      auto info = out.GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        throw OnnxRunError(Stage::kReadOutput, fmt::format("output {} is not float32", i), i);
      }
      Tensor t;
      t.shape = info.GetShape();
      const float* data = out.GetTensorData<float>();
      t.data.assign(data, data + info.GetElementCount());
      tensors.push_back(std::move(t));
    } catch (const Ort::Exception& e) {
      throw OnnxRunError(Stage::kReadOutput, e.what(), i);
    }
  }
  return tensors;
}

}  // namespace tessary::face
