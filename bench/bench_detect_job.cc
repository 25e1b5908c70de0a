// A whole detection run against its floor: how much listing, matching against 5,000
// references, storing and reporting add to finding and embedding the faces.
//
// 120 camera-like 2560 × 1707 JPEGs with four faces each (bench/face_photos.h), the benchmark
// detector and recogniser with real convolution work, and a job whose 5,000 assigned subjects
// each hold one reference (four of them the faces' own, so every photo has approvals to
// store). The floor is detect_faces over the same files with six workers and no database; the
// run is detect_job on a real migrated database with the same blocking-pool width. Floor and
// run alternate, and each figure is the best of its passes, so both see the same machine load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <vips/vips8>

#include "app_state.h"
#include "catalog/vips_runtime.h"
#include "core/events.h"
#include "core/log.h"
#include "core/task_pools.h"
#include "db/pool.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/onnx.h"
#include "face/local/pipeline.h"
#include "face_photos.h"
#include "photos.h"
#include "processing/detect.h"
#include "support/models/engine_resources.h"
#include "support/models/onnx_models.h"

namespace {

namespace fs = std::filesystem;
namespace face = tessary::face;
namespace fx = tessary::testing;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 2560, kHeight = 1707;
constexpr int kPhotos = 120;
// Each of these subjects gets one reference embedding. Only the first ones take real embeddings
// from a photo; the rest are seeded random vectors.
constexpr int kReferences = 5000;
// kWorkers is both the floor's thread count and the second TaskPools argument.
constexpr int kWorkers = 6;
// Each pass runs the floor once and then the run once, and only the fastest time of each is kept.
constexpr int kPasses = 4;

fs::path data_dir() {
  return fs::path(TESSARY_BENCH_DATA_DIR) / "detect_job";
}

// The sink only counts events and discards their payloads. The counter is atomic, so counting
// needs no lock if emit is called from several threads.
class NullSink : public tessary::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) noexcept override { ++events; }
  std::atomic<int> events{0};
};

// The face photos are generated in parallel; each index writes only its own slot in out, so no
// lock is needed. A file is saved under a ".part" name and then renamed, so an interrupted run
// never leaves a half-written file that the exists check would later accept. For example, index 7
// becomes faces_007.jpg.
std::vector<std::string> face_photos() {
  const auto bases = bench::make_photos(data_dir() / "base", kPhotos, kWidth, kHeight);
  std::vector<std::string> out(kPhotos);
  bench::parallel_for(kPhotos, [&](int i) {
    const fs::path file = data_dir() / fmt::format("faces_{:03}.jpg", i);
    if (!fs::exists(file)) {
      // copy_memory decodes the photo into a memory buffer, which libvips drawing operations
      // require before they can paint on the pixels.
      vips::VImage img =
          vips::VImage::new_from_file(bases[static_cast<std::size_t>(i)].c_str()).copy_memory();
      bench::draw_four_faces(img);
      const std::string part = file.string() + ".part";
      img.jpegsave(part.c_str(), vips::VImage::option()->set("Q", bench::kPhotoQuality));
      fs::rename(part, file);
    }
    out[static_cast<std::size_t>(i)] = file.string();
  });
  return out;
}

// Both model files are rewritten on every call, into the same paths. The ONNX runtime is loaded
// first, before either session is created.
std::shared_ptr<face::LocalEngine> make_engine() {
  face::load_onnx_runtime(fx::bootstrapped_runtime());
  const fs::path models = data_dir() / "models";
  fs::create_directories(models);
  const fs::path detector = models / "bench_scrfd.onnx";
  const fs::path recognizer = models / "bench_recognizer.onnx";
  fx::write_conv_detector(detector, bench::four_face_heads(), 16, 3);
  fx::write_conv_recognizer(recognizer, 32, 3);
  auto engine = std::make_shared<face::LocalEngine>();
  engine->detector = std::make_unique<face::OnnxSession>(std::string(face::kDetectorSession),
                                                         detector, face::ExecutionProvider::kCpu);
  engine->recognizer_session =
      std::make_unique<face::OnnxSession>("recognizer", recognizer, face::ExecutionProvider::kCpu);
  engine->recognizer = face::kRecognizers.back();
  return engine;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A unit vector of fixed pseudo-random values.
std::vector<float> random_embedding(std::uint32_t seed) {
  std::vector<float> v(face::kEmbeddingDims);
  double norm = 0;
  for (auto& x : v) {
    // Each step keeps bits 8 and up, takes them modulo 2001 (giving 0..2000), divides by 1000 and
    // subtracts 1, so x lies in −1..1 in steps of 0.001. The same seed always yields the same
    // vector.
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>((seed >> 8) % 2001) / 1000.0f - 1.0f;
    norm += static_cast<double>(x) * x;
  }
  for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// A database with the job, its 5,000 assigned subjects with one reference each and the photos.
std::shared_ptr<tessary::db::DbPool> make_database(const fs::path& dir,
                                                   const face::LocalEngine& engine,
                                                   const std::vector<std::string>& photos) {
  // The database directory is wiped first, so every call starts from an empty database.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pool = tessary::db::DbPool::open(dir / "bench.db");
  // The faces found in the first photo supply the real references that detection can match.
  const auto faces = face::embed_subject_headshot(engine, photos.front(), true).faces;
  auto w = pool->writer();
  // All inserts share one transaction and are committed together by tx.commit; without it, SQLite
  // would commit each insert separately.
  SQLite::Transaction tx(*w);
  w->exec("INSERT INTO organizations (id, name) VALUES (1, 'Bench')");
  w->exec("INSERT INTO jobs (id, external_id, name, organization_id) VALUES (1, 'J', 'J', 1)");
  // Parameter ?2 appears twice, so the external id and the display name are both the same
  // generated name.
  SQLite::Statement subject(*w,
                            "INSERT INTO subjects (id, external_id, display_name, "
                            "organization_id) VALUES (?1, ?2, ?2, 1)");
  SQLite::Statement assign(*w,
                           "INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES "
                           "(1, ?1, ?2)");
  SQLite::Statement reference(*w,
                              "INSERT INTO face_embeddings (subject_id, embedding, "
                              "source_image_path, model_version) VALUES (?1, ?2, 'bench', ?3)");
  for (int s = 1; s <= kReferences; ++s) {
    const std::string name = fmt::format("P-{:05}", s);
    subject.bind(1, s);
    subject.bind(2, name);
    subject.exec();
    // reset makes the prepared statement reusable for the next row. Every parameter is rebound
    // each time round the loop.
    subject.reset();
    assign.bind(1, s);
    assign.bind(2, name);
    assign.exec();
    assign.reset();
    const auto index = static_cast<std::size_t>(s - 1);
    // With four faces found, subjects 1–4 get the photo's embeddings and subjects 5–5000 get
    // random_embedding seeded with their own id. For example, s=5 gives index 4, which is not
    // below 4, so it uses seed 5.
    const auto blob = face::embedding_to_blob(
        index < faces.size() ? faces[index].embedding
                             : random_embedding(static_cast<std::uint32_t>(s)));
    reference.bind(1, s);
    reference.bind(2, blob.data(), static_cast<int>(blob.size()));
    reference.bind(3, std::string(engine.model_version()));
    reference.exec();
    reference.reset();
  }
  SQLite::Statement photo(*w, "INSERT INTO job_photos (job_id, file_path) VALUES (1, ?1)");
  for (const auto& p : photos) {
    photo.bind(1, p);
    photo.exec();
    photo.reset();
  }
  tx.commit();
  return pool;
}

// Figures is read by main after the benchmarks finish. summary holds the result of the last
// detect_job run only.
struct Figures {
  double floor_s = 0, run_s = 0;
  tessary::processing::DetectSummary summary;
} figures;

void BM_DetectJob(benchmark::State& state) {
  tessary::catalog::ensure_vips();
  const auto photos = face_photos();
  NullSink sink;
  tessary::TaskPools pools(2, kWorkers);
  tessary::AppState app(sink, pools);
  app.paths.cache_dir = data_dir() / "cache";
  app.engine = make_engine();
  const face::LocalEngine& engine = *app.engine;

  // Six workers taking photos from one queue: read the file, find and embed its faces.
  auto floor_once = [&] {
    // Each thread claims the next unclaimed index with next++ and stops once an index reaches
    // kPhotos. Every photo is therefore processed exactly once, whichever thread takes it.
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
      workers.emplace_back([&] {
        for (int i = next++; i < kPhotos; i = next++) {
          const auto out =
              face::embed_subject_headshot(engine, photos[static_cast<std::size_t>(i)], false);
          // Using the result here stops the compiler from discarding the detection work as unused.
          benchmark::DoNotOptimize(out.faces.size());
        }
      });
    }
    for (auto& w : workers) w.join();
    return seconds_since(start);
  };
  int round = 0;
  // Each call builds a fresh database in its own directory (run-0, run-1, and so on). The clock
  // starts only after the database is built, so building it is not timed. Resetting app.db
  // afterwards releases the pool before the next call.
  auto run_once = [&] {
    auto pool = make_database(data_dir() / fmt::format("run-{}", round++), engine, photos);
    app.db = pool;
    const auto start = Clock::now();
    figures.summary = tessary::processing::detect_job(*pool, app, 1);
    const double s = seconds_since(start);
    app.db.reset();
    return s;
  };
  floor_once();  // warms the sessions and the threads' buffers
  for (auto _ : state) {
    // Both minimums start at 1e9, so the first measured pass always replaces them.
    double floor_s = 1e9, run_s = 1e9;
    for (int pass = 0; pass < kPasses; ++pass) {
      floor_s = std::min(floor_s, floor_once());
      run_s = std::min(run_s, run_once());
    }
    figures.floor_s = floor_s;
    figures.run_s = run_s;
    state.counters["floor_s"] = floor_s;
    state.counters["run_s"] = run_s;
    // A ratio of 1.10 means the full detection run took ten percent longer than finding and
    // embedding the faces alone.
    state.counters["ratio"] = run_s / floor_s;
  }
}

// Iterations(1) runs the body once, which gives kPasses floor runs and kPasses detect_job runs in
// total.
BENCHMARK(BM_DetectJob)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The per-photo info lines would drown the figures, unless TESSARY_LOG asks.
  if (std::getenv("TESSARY_LOG") != nullptr) {
    tessary::log::install();
  } else {
    tessary::log::install_with_filter("warn");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The floor time stays 0 when a filter skipped BM_DetectJob, and in that case no summary is
  // printed.
  if (figures.floor_s > 0) {
    const auto& s = figures.summary;
    std::printf(
        "%d photos %dx%d, %d references, %u cores; run: %llu processed, %llu faces, %llu "
        "approved, %llu errors\n"
        "  floor (detect_faces, %d workers, no database) %.2f s = %.1f photos/s\n"
        "  detect_job %.2f s = %.1f photos/s, ratio %.3f (at most 1.15)\n",
        kPhotos, kWidth, kHeight, kReferences, bench::cores(),
        static_cast<unsigned long long>(s.processed),
        static_cast<unsigned long long>(s.faces_total),
        static_cast<unsigned long long>(s.auto_approved),
        static_cast<unsigned long long>(s.errored), kWorkers, figures.floor_s,
        kPhotos / figures.floor_s, figures.run_s, kPhotos / figures.run_s,
        figures.run_s / figures.floor_s);
  }
  return 0;
}
