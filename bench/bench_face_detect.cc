// detect_faces on camera-sized photos against the floor of its models: how much the
// decoding, letterboxing, tensor packing, head decoding, alignment and focus add to the
// detector and recogniser runs, and how throughput grows when six workers share the engine.
//
// The models are generated with the production contracts (detector (1, 3, 640, 640) to nine
// SCRFD heads, recogniser (1, 3, 112, 112) to 512 values) and real convolution work; the
// detector's heads place four faces on every photo. The photos are 2560 × 1707 JPEGs of
// quality 92 with sensor noise (bench/photos.h), four faces drawn where the detector finds
// them. The full-image jersey reading is off.
//
// Figures, all from one run: the floor is one detector run plus four recogniser runs on
// ready tensors (the models alone); the overhead ratio is detect_faces' median time per photo
// on one thread over that floor; the scaling ratio is six threads' photos per second over one
// thread's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vips/vips8>

#include "catalog/vips_runtime.h"
#include "core/log.h"
#include "face/local/detector.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"
#include "face/local/pipeline.h"
#include "face_photos.h"
#include "photos.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"

namespace {

namespace fs = std::filesystem;
namespace face = tessary::face;
namespace fx = tessary::testing;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2560, kHeight = 1707;
constexpr int kPhotos = 12;
constexpr int kThreads = 6;
constexpr int kThroughputPhotos = 24;
// Convolution work: the detector's stack runs at 320 × 320, the recogniser's at 112 × 112.
// "minimum" keeps the models just above 20 ms and 5 ms a run on two threads; "heavier" comes
// closer to the production models (SCRFD-10G and an IR-101 recogniser are heavier still).
struct ModelSize {
  const char* name;
  std::int64_t detector_channels;
  int detector_layers;
  std::int64_t recognizer_channels;
  int recognizer_layers;
};
constexpr std::array<ModelSize, 2> kSizes = {{
    {"minimum", 16, 3, 32, 3},
    {"heavier", 32, 3, 48, 3},
}};

using bench::kFaces;

fs::path data_dir() {
  return fs::path(TESSARY_BENCH_DATA_DIR) / "face_detect";
}

struct Setup {
  std::unique_ptr<face::LocalEngine> engine;
  std::vector<std::string> photos;  // encoded bytes
};

// Four faces (skin-coloured ovals with eyes and a mouth) drawn on each noisy photo.
std::vector<std::string> make_face_photos() {
  const auto bases = bench::make_photos(data_dir() / "base", kPhotos, kWidth, kHeight);
  std::vector<std::string> out;
  for (int i = 0; i < kPhotos; ++i) {
    const fs::path file = data_dir() / fmt::format("faces_{:02}.jpg", i);
    if (!fs::exists(file)) {
      vips::VImage img =
          vips::VImage::new_from_file(bases[static_cast<std::size_t>(i)].c_str()).copy_memory();
      bench::draw_four_faces(img);
      img.jpegsave(file.c_str(), vips::VImage::option()->set("Q", bench::kPhotoQuality));
    }
    std::ifstream in(file, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

const std::vector<std::string>& photos() {
  static const std::vector<std::string> all = [] {
    tessary::catalog::ensure_vips();
    return make_face_photos();
  }();
  return all;
}

Setup& setup(std::size_t size_index) {
  static std::array<std::unique_ptr<Setup>, kSizes.size()> setups;
  auto& s = setups[size_index];
  if (s) return *s;
  const ModelSize& size = kSizes[size_index];
  face::load_onnx_runtime(fx::bootstrapped_runtime());
  const fs::path models = data_dir() / "models" / size.name;
  fs::create_directories(models);
  const fs::path detector = models / "bench_scrfd.onnx";
  const fs::path recognizer = models / "bench_recognizer.onnx";
  fx::write_conv_detector(detector, bench::four_face_heads(), size.detector_channels,
                          size.detector_layers);
  fx::write_conv_recognizer(recognizer, size.recognizer_channels, size.recognizer_layers);
  s = std::make_unique<Setup>();
  s->engine = std::make_unique<face::LocalEngine>();
  s->engine->detector = std::make_unique<face::OnnxSession>(
      std::string(face::kDetectorSession), detector, face::ExecutionProvider::kCpu);
  s->engine->recognizer_session =
      std::make_unique<face::OnnxSession>("recognizer", recognizer, face::ExecutionProvider::kCpu);
  s->engine->recognizer = face::kRecognizers.back();
  s->photos = photos();
  return *s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double detector_ms = 0, recognizer_ms = 0;
  double detect_faces_ms = 0;
  double one_thread_pps = 0, six_threads_pps = 0;
  std::size_t faces_found = 0;
};
std::array<Figures, kSizes.size()> figures;

// The floor and detect_faces alternate, one photo each round, so that both see the same
// machine load.
void BM_Overhead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Setup& s = setup(size);
  Figures& g = figures[size];
  // Ready tensors: mid-grey input for both models.
  const std::vector<float> det_input(3 * 640 * 640, 0.1f);
  const std::vector<float> rec_input(3 * 112 * 112, 0.1f);
  constexpr std::array<std::int64_t, 4> det_shape{1, 3, 640, 640};
  constexpr std::array<std::int64_t, 4> rec_shape{1, 3, 112, 112};
  for (int warm = 0; warm < 2; ++warm) {
    s.engine->detector->run(det_input, det_shape);
    s.engine->recognizer_session->run(rec_input, rec_shape);
    face::detect_faces(*s.engine, s.photos[0], true);  // also sizes the thread's buffers
  }
  std::vector<double> det, rec, pipeline;
  std::size_t photo = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    s.engine->detector->run(det_input, det_shape);
    det.push_back(seconds_since(start) * 1e3);
    for (int f = 0; f < kFaces; ++f) {
      start = Clock::now();
      s.engine->recognizer_session->run(rec_input, rec_shape);
      rec.push_back(seconds_since(start) * 1e3);
    }
    start = Clock::now();
    const auto out = face::detect_faces(*s.engine, s.photos[photo++ % s.photos.size()], true);
    pipeline.push_back(seconds_since(start) * 1e3);
    g.faces_found = out.face_count;
  }
  g.detector_ms = median(det);
  g.recognizer_ms = median(rec);
  g.detect_faces_ms = median(pipeline);
  state.counters["detector_ms"] = g.detector_ms;
  state.counters["recognizer_ms"] = g.recognizer_ms;
  state.counters["detect_faces_ms"] = g.detect_faces_ms;
  state.counters["faces"] = static_cast<double>(g.faces_found);
}

// Photos per second with `threads` workers taking photos from one queue.
double throughput(Setup& s, int threads) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < kThroughputPhotos; i = next++) {
        face::detect_faces(*s.engine, s.photos[static_cast<std::size_t>(i) % s.photos.size()],
                           true);
      }
    });
  }
  for (auto& w : workers) w.join();
  return kThroughputPhotos / seconds_since(start);
}

// One thread and six threads alternate for a few rounds; the medians are compared.
void BM_Throughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Setup& s = setup(size);
  Figures& g = figures[size];
  std::vector<double> one, six;
  for (auto _ : state) {
    one.push_back(throughput(s, 1));
    six.push_back(throughput(s, kThreads));
  }
  g.one_thread_pps = median(one);
  g.six_threads_pps = median(six);
  state.counters["one_thread_pps"] = g.one_thread_pps;
  state.counters["six_threads_pps"] = g.six_threads_pps;
}

BENCHMARK(BM_Overhead)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The pipeline's per-photo info lines would drown the figures, unless TESSARY_LOG asks.
  if (std::getenv("TESSARY_LOG") != nullptr) {
    tessary::log::install();
  } else {
    tessary::log::install_with_filter("warn");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (std::size_t i = 0; i < kSizes.size(); ++i) {
    const Figures& g = figures[i];
    if (g.detector_ms == 0 || g.detect_faces_ms == 0 || g.one_thread_pps == 0) continue;
    const double floor_ms = g.detector_ms + kFaces * g.recognizer_ms;
    std::printf(
        "%s models, %dx%d JPEGs, %zu faces found per photo, %u cores:\n"
        "  models alone: detector %.1f ms, recogniser %.1f ms, floor (1 + %d) %.1f ms\n"
        "  detect_faces: %.1f ms per photo, ratio to the floor %.2f (at most 1.3)\n"
        "  throughput: 1 thread %.1f photos/s, %d threads %.1f photos/s, ratio %.2f (at least "
        "1.5)\n",
        kSizes[i].name, kWidth, kHeight, g.faces_found, bench::cores(), g.detector_ms,
        g.recognizer_ms, kFaces, floor_ms, g.detect_faces_ms, g.detect_faces_ms / floor_ms,
        g.one_thread_pps, kThreads, g.six_threads_pps, g.six_threads_pps / g.one_thread_pps);
  }
  return 0;
}
