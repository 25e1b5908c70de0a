// The face ranking against a large organization: 20,000 reference embeddings (40 MB of
// floats, more than the last-level cache) of 4,000 subjects, five each.
//
// Figures, all from one run:
//   - the floor: the fastest of several plain passes that read the whole reference block
//     once and sum it (sixteen lanes, as fast as memory delivers it);
//   - one face: rank_candidates for one face, median over runs, as a ratio to that floor
//     (at most 1.5);
//   - a photo of 20 faces: rank_faces for the twenty against a plain scalar loop that computes
//     dot / max(sqrt(Σa²)·sqrt(Σb²), 1e-12) with both norms for every pair and keeps the best
//     per subject; the speed-up is the plain loop's median over rank_faces' median (at least 4).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "core/log.h"
#include "face/embedding.h"
#include "face/matching.h"

namespace {

namespace face = tessary::face;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReferences = 20000;
constexpr std::size_t kPerSubject = 5;
constexpr std::size_t kPhotoFaces = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
// This thread's processor time: on a loaded machine wall-clock times also hold the time the
// thread waited for a core; memory stalls count in both.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Wall-clock and processor milliseconds of each timed run.
struct Times {
  std::vector<double> wall, cpu;
  template <class F>
  void time(F&& f) {
    const auto start = Clock::now();
    const double cpu0 = thread_cpu_ms();
    f();
    cpu.push_back(thread_cpu_ms() - cpu0);
    wall.push_back(seconds_since(start) * 1e3);
  }
};

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(face::kEmbeddingDims);
  for (auto& x : v) x = dist(rng);
  const float n = std::sqrt(face::dot(v, v));
  for (auto& x : v) x /= n;
  return v;
}

struct Setup {
  std::vector<face::Reference> refs;
  face::ReferenceSet set;
  std::vector<std::vector<float>> faces;
};

const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    std::mt19937 rng(2024);
    out.refs.reserve(kReferences);
    for (std::size_t i = 0; i < kReferences; ++i) {
      out.refs.push_back({static_cast<std::int64_t>(i + 1),
                          static_cast<std::int64_t>(i / kPerSubject + 1), random_unit(rng)});
    }
    out.set = face::ReferenceSet(out.refs);
    for (std::size_t f = 0; f < kPhotoFaces; ++f) out.faces.push_back(random_unit(rng));
    return out;
  }();
  return s;
}

struct Figures {
  Times floor, one_face, photo, plain_photo;
} figures;

// Evicts the reference block from the caches between timed runs.
void flush_caches() {
  static std::vector<char> junk(64u << 20, 1);
  volatile char sink = 0;
  for (std::size_t i = 0; i < junk.size(); i += 64) sink = static_cast<char>(sink + ++junk[i]);
}

float plain_sum(const face::ReferenceSet& set) {
  float lane[16] = {};
  const float* p = set.values(0).data();
  const std::size_t n = set.size() * face::kEmbeddingDims;
  for (std::size_t i = 0; i < n; i += 16) {
    for (std::size_t l = 0; l < 16; ++l) lane[l] += p[i + l];
  }
  float total = 0;
  for (float x : lane) total += x;
  return total;
}

// The formula written out pair by pair, as a plain loop would compute it.
std::vector<std::vector<float>> plain_rank(const Setup& s) {
  const std::size_t subjects = s.set.subjects().size();
  std::vector<std::vector<float>> best(
      s.faces.size(), std::vector<float>(subjects, -std::numeric_limits<float>::infinity()));
  for (std::size_t f = 0; f < s.faces.size(); ++f) {
    const auto& a = s.faces[f];
    for (std::size_t r = 0; r < s.refs.size(); ++r) {
      const auto& b = s.refs[r].embedding;
      float dot = 0, na = 0, nb = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
      }
      const float score = dot / std::max(std::sqrt(na) * std::sqrt(nb), 1e-12f);
      float& slot = best[f][s.set.slot(r)];
      if (score > slot) slot = score;
    }
  }
  return best;
}

void BM_PlainPass(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    flush_caches();
    figures.floor.time([&] { benchmark::DoNotOptimize(plain_sum(s.set)); });
  }
  state.counters["floor_ms"] = min_of(figures.floor.wall);
}

void BM_RankOneFace(benchmark::State& state) {
  const auto& s = setup();
  std::size_t f = 0;
  for (auto _ : state) {
    flush_caches();
    figures.one_face.time([&] {
      auto ranked = face::rank_candidates(s.faces[f++ % s.faces.size()], s.set);
      benchmark::DoNotOptimize(ranked.data());
    });
  }
  state.counters["median_ms"] = median(figures.one_face.wall);
}

void BM_RankPhoto(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    flush_caches();
    figures.photo.time([&] {
      auto ranked = face::rank_faces(s.faces, s.set);
      benchmark::DoNotOptimize(ranked.data());
    });
  }
  state.counters["median_ms"] = median(figures.photo.wall);
}

void BM_PlainLoopPhoto(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    flush_caches();
    figures.plain_photo.time([&] {
      auto best = plain_rank(s);
      benchmark::DoNotOptimize(best.data());
    });
  }
  state.counters["median_ms"] = median(figures.plain_photo.wall);
}

BENCHMARK(BM_PlainPass)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RankOneFace)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RankPhoto)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoopPhoto)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  tessary::log::install_with_filter("warn");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures& g = figures;
  if (g.floor.wall.empty() || g.one_face.wall.empty() || g.photo.wall.empty() ||
      g.plain_photo.wall.empty()) {
    return 0;
  }
  std::printf("%zu references (%.0f MB) of %zu subjects, %u cores; wall clock | thread CPU:\n",
              kReferences, static_cast<double>(kReferences * face::kEmbeddingBlobBytes) / 1e6,
              kReferences / kPerSubject, std::thread::hardware_concurrency());
  const double floor_wall = min_of(g.floor.wall), floor_cpu = min_of(g.floor.cpu);
  std::printf("  floor, fastest plain pass over the block: %.2f ms | %.2f ms\n", floor_wall,
              floor_cpu);
  std::printf(
      "  one face: median %.2f ms | %.2f ms, ratio to the floor %.2f | %.2f (at most 1.5); "
      "fastest %.2f ms, ratio %.2f\n",
      median(g.one_face.wall), median(g.one_face.cpu), median(g.one_face.wall) / floor_wall,
      median(g.one_face.cpu) / floor_cpu, min_of(g.one_face.wall),
      min_of(g.one_face.wall) / floor_wall);
  std::printf(
      "  %zu faces: rank_faces %.2f ms | %.2f ms, plain scalar loop %.2f ms | %.2f ms, speed-up "
      "%.1f | %.1f (at least 4)\n",
      kPhotoFaces, median(g.photo.wall), median(g.photo.cpu), median(g.plain_photo.wall),
      median(g.plain_photo.cpu), median(g.plain_photo.wall) / median(g.photo.wall),
      median(g.plain_photo.cpu) / median(g.photo.cpu));
  return 0;
}
