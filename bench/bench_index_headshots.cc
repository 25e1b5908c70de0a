// Headshot indexing of a season's folder against its floor: the per-headshot work that
// cannot be avoided (embed_subject_headshot, then decoding the file again with indexing's own
// decoder, decode_by_extension, and reading the jersey number with read_headshot_jersey) in a
// plain loop, without database, thumbnails or events. Both sides decode alike, so the ratio
// shows only what indexing adds. Indexing adds the duplicate test, the insert transaction, the
// thumbnail and the jersey update on a real migrated database.
//
// 200 camera-like 1200 × 1600 JPEG headshots (bench/photos.h); the generated convolution
// detector places one face in the middle of every headshot, the recogniser has real
// convolution work, and the jersey pair reads "07" from a box in the middle of the width.
//
// Figures, from one run: the floor's time, indexing's time and their ratio (at most 1.25).
// The floor and indexing run twice, alternating, and the faster of each pair is compared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.h"
#include "catalog/vips_runtime.h"
#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "db/pool.h"
#include "face/local/detector.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"
#include "face/local/pipeline.h"
#include "face/ocr.h"
#include "face_photos.h"
#include "photos.h"
#include "processing/index_headshots.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"

namespace {

namespace fs = std::filesystem;
namespace face = tessary::face;
namespace fx = tessary::testing;
namespace proc = tessary::processing;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1200, kHeight = 1600;
constexpr int kHeadshots = 200;
// One face: stride-32 cell (10, 6) of the letterbox, 1.2 strides from its centre each side.
constexpr int kFaceCol = 10, kFaceRow = 6;
constexpr float kFaceHalf = 1.2f;

fs::path data_dir() {
  return fs::path(TESSARY_BENCH_DATA_DIR) / "index_headshots";
}

class NullSink : public tessary::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override {}
};

std::vector<fx::ConstantOutput> heads() {
  return bench::stride32_face_heads({kFaceCol}, kFaceRow, kFaceHalf);
}

// Logits spelling "07" over the reader's 26 positions and 11 classes.
std::vector<float> spelling_07() {
  std::vector<float> logits(26 * 11, 0.0f);
  logits[0 * 11 + 1] = 30.0f;
  logits[1 * 11 + 8] = 30.0f;
  for (std::size_t t = 2; t < 26; ++t) logits[t * 11] = 30.0f;
  return logits;
}

std::unique_ptr<face::LocalEngine> make_engine() {
  face::load_onnx_runtime(fx::bootstrapped_runtime());
  const fs::path models = data_dir() / "models";
  fs::create_directories(models);
  const fs::path detector = models / "bench_scrfd.onnx";
  const fs::path recognizer = models / "bench_recognizer.onnx";
  const fs::path yolo = models / "bench_yolo.onnx";
  const fs::path parseq = models / "bench_parseq.onnx";
  fx::write_conv_detector(detector, heads(), 16, 3);
  fx::write_conv_recognizer(recognizer, 32, 3);
  // One number box centred at (320, 400) of the letterbox, 60 pixels square.
  fx::write_tensor_model(yolo, {"images", {1, 3, 640, 640}}, {"output0", {1, 5, 1}},
                         {320, 400, 60, 60, 0.9f});
  fx::write_tensor_model(parseq, {"input", {1, 3, 32, 128}}, {"output", {1, 26, 11}},
                         spelling_07());
  auto engine = std::make_unique<face::LocalEngine>();
  engine->detector = std::make_unique<face::OnnxSession>(std::string(face::kDetectorSession),
                                                         detector, face::ExecutionProvider::kCpu);
  engine->recognizer_session =
      std::make_unique<face::OnnxSession>("recognizer", recognizer, face::ExecutionProvider::kCpu);
  engine->recognizer = face::kRecognizers.back();
  face::JerseyModels pair;
  pair.detector = std::make_unique<face::OnnxSession>(std::string(face::kJerseyDetectorSession),
                                                      yolo, face::ExecutionProvider::kCpu);
  pair.reader = std::make_unique<face::OnnxSession>(std::string(face::kJerseyReaderSession), parseq,
                                                    face::ExecutionProvider::kCpu);
  engine->jersey = std::move(pair);
  return engine;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double floor_s = 0, index_s = 0;
  std::int64_t created = 0, numbers = 0;
} figures;

void BM_IndexHeadshots(benchmark::State& state) {
  tessary::catalog::ensure_vips();
  const auto files = bench::make_photos(data_dir() / "headshots", kHeadshots, kWidth, kHeight);
  NullSink sink;
  tessary::TaskPools pools(2, 2);
  tessary::AppState app(sink, pools);
  app.engine = make_engine();

  auto floor_once = [&] {
    const auto start = Clock::now();
    std::int64_t numbers = 0;
    for (const auto& f : files) {
      const auto out = face::embed_subject_headshot(*app.engine, f, true);
      benchmark::DoNotOptimize(out.faces.size());
      const face::RgbImage image = proc::decode_by_extension(f);
      if (face::read_headshot_jersey(app, image.view())) ++numbers;
    }
    figures.numbers = numbers;
    return seconds_since(start);
  };
  int round = 0;
  auto index_once = [&] {
    const fs::path dir = data_dir() / fmt::format("run-{}", round++);
    fs::remove_all(dir);
    app.paths.data_dir = dir;
    auto pool = tessary::db::DbPool::open(dir / "bench.db");
    {
      auto w = pool->writer();
      w->exec("INSERT INTO organizations (id, name) VALUES (1, 'Bench')");
    }
    std::vector<proc::IndexHeadshotInput> items;
    for (std::size_t i = 0; i < files.size(); ++i) {
      items.push_back({files[i], fmt::format("Player {}", i), fmt::format("P-{:04}", i)});
    }
    const auto start = Clock::now();
    const auto summary = proc::index_headshots(app, *pool, 1, std::nullopt, std::nullopt, items);
    const double s = seconds_since(start);
    figures.created = summary.created;
    return s;
  };
  for (auto _ : state) {
    double floor_s = 1e9, index_s = 1e9;
    for (int pass = 0; pass < 2; ++pass) {
      floor_s = std::min(floor_s, floor_once());
      index_s = std::min(index_s, index_once());
    }
    figures.floor_s = floor_s;
    figures.index_s = index_s;
    state.counters["floor_s"] = floor_s;
    state.counters["index_s"] = index_s;
    state.counters["ratio"] = index_s / floor_s;
  }
}

BENCHMARK(BM_IndexHeadshots)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // One info line per headshot would drown the figures, unless TESSARY_LOG asks.
  if (std::getenv("TESSARY_LOG") != nullptr) {
    tessary::log::install();
  } else {
    tessary::log::install_with_filter("warn");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.floor_s > 0) {
    std::printf(
        "%d headshots %dx%d, %lld created, %lld numbers read in the floor:\n"
        "  floor (embed + jersey reading) %.2f s, indexing %.2f s, ratio %.2f (at most 1.25)\n",
        kHeadshots, kWidth, kHeight, static_cast<long long>(figures.created),
        static_cast<long long>(figures.numbers), figures.floor_s, figures.index_s,
        figures.index_s / figures.floor_s);
  }
  return 0;
}
