/*
 * Runs face detection over the queued photos of a job. Settings, reference embeddings, jerseys and
 * colour inputs are loaded first into a RunContext that stays read-only for the run, and only then
 * are the job's earlier detections and photo-subject links cleared in one transaction. Workers on
 * the blocking pool pull photos from a PhotoQueue, detect and decide faces, and push results; the
 * calling thread takes them in finish order, stores each with its counts and emits a progress
 * event. When already on the blocking pool, photos are detected one at a time on the calling
 * thread instead. A second pass may follow, and DetectionClaim keeps a process-wide set of jobs
 * under detection.
 */
#include "processing/detect.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "catalog/rgb_pixels.h"
#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "db/settings_store.h"
#include "db/transaction.h"
#include "face/color.h"
#include "face/color_region_model.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "jobs/job_photos.h"
#include "people/team_colors.h"
#include "processing/references_switch.h"
#include "processing/second_pass.h"

namespace tessary::processing {
namespace {

// Largest number of subject ids bound in one category query, below SQLite's variable limit.
constexpr std::size_t kCategoryQueryChunk = 500;

// Reference embeddings for one model version, leaving out staff subjects and embeddings whose
// source path starts with "alternate:"; the job form keeps only subjects assigned to the job.
constexpr const char* kReferencesGlobalSql =
    "SELECT fe.id, fe.subject_id, fe.embedding FROM face_embeddings fe JOIN subjects s ON s.id = "
    "fe.subject_id WHERE COALESCE(s.is_staff, 0) = 0 AND fe.model_version = ?1 AND "
    "COALESCE(fe.source_image_path, '') NOT LIKE 'alternate:%'";
constexpr const char* kReferencesJobSql =
    "SELECT fe.id, fe.subject_id, fe.embedding FROM face_embeddings fe JOIN subjects s ON s.id = "
    "fe.subject_id JOIN job_assignments ja ON ja.subject_id = s.id WHERE ja.job_id = ?1 AND "
    "COALESCE(s.is_staff, 0) = 0 AND fe.model_version = ?2 AND COALESCE(fe.source_image_path, "
    "'') NOT LIKE 'alternate:%'";
// The flagged forms keep the alternates and add a fourth column, 1 for an "alternate:" source and
// 0 otherwise.
constexpr const char* kFlaggedReferencesGlobalSql =
    "SELECT fe.id, fe.subject_id, fe.embedding, CASE WHEN COALESCE(fe.source_image_path, '') "
    "LIKE 'alternate:%' THEN 1 ELSE 0 END FROM face_embeddings fe JOIN subjects s ON s.id = "
    "fe.subject_id WHERE COALESCE(s.is_staff, 0) = 0 AND fe.model_version = ?1";
constexpr const char* kFlaggedReferencesJobSql =
    "SELECT fe.id, fe.subject_id, fe.embedding, CASE WHEN COALESCE(fe.source_image_path, '') "
    "LIKE 'alternate:%' THEN 1 ELSE 0 END FROM face_embeddings fe JOIN subjects s ON s.id = "
    "fe.subject_id JOIN job_assignments ja ON ja.subject_id = s.id WHERE ja.job_id = ?1 AND "
    "COALESCE(s.is_staff, 0) = 0 AND fe.model_version = ?2";
constexpr const char* kJerseysGlobalSql =
    "SELECT id, jersey_number FROM subjects WHERE jersey_number IS NOT NULL AND jersey_number <> "
    "''";
constexpr const char* kJerseysJobSql =
    "SELECT s.id, s.jersey_number FROM subjects s JOIN job_assignments ja ON ja.subject_id = s.id "
    "WHERE ja.job_id = ?1 AND s.jersey_number IS NOT NULL AND s.jersey_number <> ''";
// Photos whose status is one of these four, in file-path order, which is also the order of inline
// detection.
constexpr const char* kPhotoQueueSql =
    "SELECT id, file_path FROM job_photos WHERE job_id = ?1 AND status IN ('pending', "
    "'unmatched', 'matched', 'error') ORDER BY file_path";

std::shared_ptr<spdlog::logger> logger() {
  // The logger is looked up once and then shared by every thread.
  static const auto l = log::target(kDetectLogTarget);
  return l;
}

std::string_view scope_text(db::MatchScope scope) {
  return scope == db::MatchScope::kGlobal ? "global" : "job";
}

// The value of one setting; a failed read counts as absent.
std::optional<std::string> setting(SQLite::Database& conn, std::string_view key) {
  try {
    return db::get_setting(conn, key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Working data, loaded before any change -------------------------------------------

struct References {
  std::vector<face::Reference> all;
  std::vector<face::Reference> headshots;  // with the experiment on: the non-alternates
  // Counted only with the experiment on; alternates still go into all.
  std::size_t alternates = 0;
};

References load_references(SQLite::Database& conn, std::int64_t job_id, db::MatchScope scope,
                           const std::string& model_version, bool experiment) {
  const bool global = scope == db::MatchScope::kGlobal;
  // The experiment picks the flagged queries, and the scope picks whether ?1 is the model version
  // or the job id.
  const char* sql = experiment ? (global ? kFlaggedReferencesGlobalSql : kFlaggedReferencesJobSql)
                               : (global ? kReferencesGlobalSql : kReferencesJobSql);
  SQLite::Statement q(conn, sql);
  if (global) {
    q.bind(1, model_version);
  } else {
    q.bind(1, job_id);
    q.bind(2, model_version);
  }
  References refs;
  while (q.executeStep()) {
    jobs::EmbeddingRow row = jobs::map_embedding_row(q);
    face::Reference ref{row.id, row.subject_id, {}};
    try {
      ref.embedding = face::embedding_from_blob(row.embedding);
    } catch (const std::exception& e) {
      // A corrupt embedding aborts the whole load with the row and subject ids, before the run
      // changes anything.
      throw face::embedding_corrupt_error(row.id, row.subject_id, e);
    }
    // Column 3 exists only in the flagged queries, so it is read only with the experiment on.
    const bool alternate = experiment && q.getColumn(3).getInt64() != 0;
    if (alternate) {
      ++refs.alternates;
    } else if (experiment) {
      refs.headshots.push_back(ref);
    }
    refs.all.push_back(std::move(ref));
  }
  return refs;
}

// How many prototypes subject_prototypes would build from the references: one per distinct
// subject. Counted without building them, since the run only reports the number.
std::size_t prototype_count(const std::vector<face::Reference>& refs) {
  std::unordered_set<std::int64_t> subjects;
  for (const auto& r : refs) subjects.insert(r.subject_id);
  return subjects.size();
}

face::JerseyMap load_jerseys(SQLite::Database& conn, std::int64_t job_id, db::MatchScope scope) {
  SQLite::Statement q(conn, scope == db::MatchScope::kGlobal ? kJerseysGlobalSql : kJerseysJobSql);
  if (scope != db::MatchScope::kGlobal) q.bind(1, job_id);
  face::JerseyMap map;
  // A subject listed twice keeps its last number.
  for (auto& [subject, number] : face::collect_pair_rows(q)) map[subject] = std::move(number);
  return map;
}

// Subject → category for the distinct subjects of the references, in chunks of bound ids.
face::CategoryMap load_categories(SQLite::Database& conn,
                                  const std::vector<face::Reference>& refs) {
  std::vector<std::int64_t> subjects;
  std::unordered_set<std::int64_t> seen;
  for (const auto& r : refs) {
    if (seen.insert(r.subject_id).second) subjects.push_back(r.subject_id);
  }
  face::CategoryMap map;
  // Each chunk is its own statement with one "?" per id; 1234 subjects give chunks of 500, 500 and
  // 234.
  for (std::size_t begin = 0; begin < subjects.size(); begin += kCategoryQueryChunk) {
    const std::size_t end = std::min(subjects.size(), begin + kCategoryQueryChunk);
    const std::vector<std::string_view> marks(end - begin, "?");
    SQLite::Statement q(conn, fmt::format("SELECT id, category_id FROM subjects WHERE id IN ({}) "
                                          "AND category_id IS NOT NULL",
                                          fmt::join(marks, ",")));
    // Placeholders count from 1 within each chunk, so subject i binds at i - begin + 1.
    for (std::size_t i = begin; i < end; ++i) q.bind(static_cast<int>(i - begin + 1), subjects[i]);
    for (const auto& [subject, category] : people::collect_id_pairs(q)) map[subject] = category;
  }
  return map;
}

// The std::set returns the category ids sorted and without repeats.
std::vector<std::int64_t> distinct_categories(const face::CategoryMap& categories) {
  std::set<std::int64_t> ids;
  for (const auto& [subject, category] : categories) ids.insert(category);
  return {ids.begin(), ids.end()};
}

std::string cluster_text(const face::KitCluster& c) {
  // Red, green and blue come from bits 16-23, 8-15 and 0-7; 0x336699 with 12 samples reads
  // "#336699 (w=12)".
  const auto rgb = static_cast<std::uint32_t>(c.color_rgb);
  return fmt::format("#{:02x}{:02x}{:02x} (w={})", (rgb >> 16) & 0xff, (rgb >> 8) & 0xff,
                     rgb & 0xff, c.sample_count);
}

// Everything a worker reads; built before the first photo and never changed during the run.
struct RunContext {
  // Read without locks by every worker through a shared_ptr; the AppState it points to must
  // outlive the run.
  AppState* app = nullptr;
  std::int64_t job_id = 0;
  face::MatchThresholds thresholds;
  float min_bbox_fraction = 0;
  face::ReferenceSet references;
  // Present only with the experiment on; decide_faces passes null otherwise.
  std::optional<face::ReferenceSet> headshots;
  face::JerseyMap jerseys;
  bool sample_colors = false;
  // True only when the engine has a colour region model and the setting does not disable it.
  bool use_region_model = false;
};

// ---- The worker -------------------------------------------------------------------------

struct KeptFace {
  face::LocalFace face;
  face::FaceDecision decision;
  std::optional<face::Rgb> color;  // kit colour below an approved face
  // Needs both the auto_approved source and a subject id; only such faces get photo links and
  // colour samples.
  bool approved() const { return decision.match_source == "auto_approved" && decision.subject_id; }
};

struct PhotoResult {
  std::int64_t photo_id = 0;
  std::string path;
  std::optional<std::string> error;
  std::vector<KeptFace> faces;  // detector order, filtered
};

// The small-face limit of a photo, never above the exact product: the largest face itself
// must pass a fraction of 1.
float small_face_limit(const std::vector<face::LocalFace>& faces, float fraction) {
  // The negated test also turns a NaN fraction into 0, as for zero, negative or no faces.
  if (!(fraction > 0) || faces.empty()) return 0;
  double largest = 0;
  for (const auto& f : faces) largest = std::max(largest, f.bbox_w * f.bbox_h);
  const double exact = largest * static_cast<double>(fraction);
  auto limit = static_cast<float>(exact);
  // The float cast may round up past the exact product, so one step toward zero keeps it at or
  // below. Example: 0.3 × 0.5 × 1 is 0.15, whose nearest float 0.150000006 is above, so the limit
  // becomes 0.149999991.
  if (static_cast<double>(limit) > exact) limit = std::nextafter(limit, 0.0f);
  return limit;
}

void decide_faces(const RunContext& ctx, std::vector<face::LocalFace>& faces, PhotoResult& r) {
  face::FaceStepInput in;
  in.job_id = ctx.job_id;
  in.photo_id = r.photo_id;
  in.thresholds = ctx.thresholds;
  // The small-face limit is worked out per photo from its own largest face, on a copy of the run's
  // thresholds.
  in.thresholds.small_face = small_face_limit(faces, ctx.min_bbox_fraction);
  in.references = &ctx.references;
  in.headshots = ctx.headshots ? &*ctx.headshots : nullptr;
  in.jerseys = &ctx.jerseys;
  for (auto& f : faces) {
    // Faces that fail the filters are dropped here and never stored.
    if (!face::passes_filters(f, in.thresholds)) continue;
    KeptFace kept;
    // The decision reads f.embedding before f is moved into kept on the next line.
    kept.decision = face::decide_face(f.embedding, f.jersey, in);
    kept.face = std::move(f);
    r.faces.push_back(std::move(kept));
  }
}

// Kit colours below the approved faces, from the photo's pipeline preview.
void measure_colors(const RunContext& ctx, const face::LocalEngine& engine, PhotoResult& r) {
  // With no approved face the preview is not decoded at all.
  if (std::none_of(r.faces.begin(), r.faces.end(),
                   [](const KeptFace& f) { return f.approved(); })) {
    return;
  }
  const std::string preview = catalog::preview_path_for_pipeline(*ctx.app, r.path);
  catalog::RgbPixels pixels;
  try {
    pixels = catalog::decode_rgb_pixels(preview);
  } catch (const std::exception& e) {
    // A decode failure loses only the colours; the photo's faces are still stored.
    logger()->warn("color sample: image decode failed for {} — skipping: {}", preview, e.what());
    return;
  }
  for (KeptFace& f : r.faces) {
    if (!f.approved()) continue;
    const auto crop = face::torso_crop(
        pixels.view(), static_cast<float>(f.face.bbox_x), static_cast<float>(f.face.bbox_y),
        static_cast<float>(f.face.bbox_w), static_cast<float>(f.face.bbox_h));
    if (!crop) continue;
    // The region model is tried first; the dominant non-skin colour is used when the model is off
    // or yields none.
    if (ctx.use_region_model) f.color = face::region_model_color(engine, crop->view());
    if (!f.color) f.color = face::dominant_non_skin_color(crop->view());
  }
}

// The whole file; throws Error "reading <path>: <reason>".
std::string read_image_file(const std::string& path) {
  auto failed = [&] { return Error(fmt::format("reading {}: {}", path, std::strerror(errno))); };
  // One read of the whole size: a photo is several megabytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw failed();
  const std::streamoff size = in.tellg();
  // tellg returns -1 when the position cannot be read.
  if (size < 0) throw failed();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) throw failed();
  return bytes;
}

PhotoResult detect_photo(const RunContext& ctx, std::int64_t photo_id,
                         const std::string& path) noexcept {
  PhotoResult r;
  r.photo_id = photo_id;
  try {
    r.path = path;
    // The copied shared_ptr keeps the engine alive for this photo even if app.engine is replaced
    // meanwhile.
    const std::shared_ptr<face::LocalEngine> engine = ctx.app->engine;
    if (!engine) {
      r.error = std::string(kDetectEngineUnavailable);
      return r;
    }
    std::string image = path;
    try {
      // The browse preview is preferred when it can be found; otherwise image stays the photo's
      // own path.
      image = catalog::browse_preview_path(*ctx.app, path);
    } catch (const std::exception&) {
      // Detection falls back to the photo file itself.
    }
    face::LocalDetectOutput out;
    try {
      const std::string bytes = read_image_file(image);
      out = face::detect_faces(*engine, bytes, /*skip_full_image_ocr=*/false,
                               std::filesystem::path(image));
    } catch (const std::exception& e) {
      r.error = fmt::format("local detect failed for {}: {}", path, e.what());
      return r;
    }
    decide_faces(ctx, out.faces, r);
    if (ctx.sample_colors) measure_colors(ctx, *engine, r);
  } catch (const std::exception& e) {
    // A late failure drops any faces decided so far, so an errored photo stores none.
    r.faces.clear();
    r.error = fmt::format("local detect worker panicked: {}", e.what());
  } catch (...) {
    r.faces.clear();
    r.error = "local detect worker panicked: unknown exception";
  }
  return r;
}

// The photos of a run and the results of its workers. Each worker takes the next photo
// itself as soon as it has finished one, so a photo never waits for the run to hand it over;
// the run takes the results in the order they finish.
class PhotoQueue {
 public:
  explicit PhotoQueue(std::vector<std::pair<std::int64_t, std::string>> photos)
      : photos_(std::move(photos)) {}

  std::size_t size() const { return photos_.size(); }

  // Photo i detected on the calling thread.
  PhotoResult detect_at(const RunContext& ctx, std::size_t i) const {
    return detect_photo(ctx, photos_[i].first, photos_[i].second);
  }

  // One worker: photos until none is left or the run stops.
  void work(const RunContext& ctx) {
    for (;;) {
      // fetch_add hands each index to exactly one worker; an index past the end just ends the
      // loop.
      const std::size_t i = next_.fetch_add(1);
      // Stopping is checked after claiming, so a stopped worker claims one index and leaves it
      // undetected.
      if (stopped_.load() || i >= photos_.size()) break;
      PhotoResult r = detect_photo(ctx, photos_[i].first, photos_[i].second);
      {
        std::lock_guard lock(mu_);
        done_.push_back(std::move(r));
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      // The count falls after the worker's last result, and the notify wakes stop_and_wait.
      --workers_;
    }
    cv_.notify_all();
  }
  // Must be called before the worker is spawned, so workers_ is never 0 while a worker is still to
  // start.
  void worker_started() {
    std::lock_guard lock(mu_);
    ++workers_;
  }

  // The next finished photo; waits for one.
  PhotoResult take() {
    std::unique_lock lock(mu_);
    // The run calls this once per photo, and each claimed photo pushes exactly one result.
    cv_.wait(lock, [&] { return !done_.empty(); });
    PhotoResult r = std::move(done_.front());
    done_.pop_front();
    return r;
  }

  // No further photo is started; returns once every worker has finished the photo it holds.
  void stop_and_wait() {
    // Workers see the flag at their next claim; results not yet taken are dropped with the queue.
    stopped_.store(true);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return workers_ == 0; });
  }

 private:
  // Const after construction, so workers and detect_at read it without the mutex.
  const std::vector<std::pair<std::int64_t, std::string>> photos_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PhotoResult> done_;
  std::size_t workers_ = 0;
};

// ---- Storing one photo ------------------------------------------------------------------

struct PhotoCounts {
  std::uint64_t faces = 0, auto_approved = 0, review = 0, unmatched = 0;
};

void store_color_sample(db::DbPool& pool, const std::string& path, std::int64_t subject_id,
                        face::Rgb color) {
  // Each sample takes its own writer connection, outside the photo's transaction.
  auto w = pool.writer();
  std::optional<std::int64_t> category;
  try {
    SQLite::Statement q(*w, "SELECT category_id FROM subjects WHERE id = ?1");
    q.bind(1, subject_id);
    if (q.executeStep() && !q.getColumn(0).isNull()) category = q.getColumn(0).getInt64();
  } catch (const std::exception&) {
    // A failed category lookup, like a subject without a category, skips the sample silently.
    return;
  }
  if (!category) return;
  if (auto error = face::insert_color_sample(*w, *category, color.packed(), std::nullopt,
                                             face::kSourceAutoApproved)) {
    logger()->warn("color sample: insert failed for subject {} cat {}: {}", subject_id, *category,
                   *error);
    return;
  }
  logger()->info("color sample: photo {} subject {} cat {} → #{:02x}{:02x}{:02x}", path, subject_id,
                 *category, color.r, color.g, color.b);
}

PhotoCounts store_photo(db::DbPool& pool, std::int64_t job_id, const PhotoResult& r) {
  PhotoCounts counts;
  face::FaceStepInput in;
  in.job_id = job_id;
  in.photo_id = r.photo_id;
  {
    auto w = pool.writer();
    // Deleting the photo's old detections and inserting the kept faces commit together, so a
    // failure leaves the previous faces in place.
    db::DeferredTransaction tx(*w);
    SQLite::Statement del(*w, "DELETE FROM face_detections WHERE photo_id = ?1");
    del.bind(1, r.photo_id);
    del.exec();
    for (const KeptFace& f : r.faces) face::store_face(*w, in, f.face, f.decision);
    tx.commit();
  }
  // "auto" counts as review and any other source than "auto_approved" or "auto" as unmatched;
  // auto_approved counts the source even without a subject id.
  for (const KeptFace& f : r.faces) {
    ++counts.faces;
    if (f.decision.match_source == "auto_approved") {
      ++counts.auto_approved;
    } else if (f.decision.match_source == "auto") {
      ++counts.review;
    } else {
      ++counts.unmatched;
    }
  }
  // Delete then insert keeps one auto_approved link per subject even when two faces in the photo
  // are approved for it; these writes run outside the transaction.
  for (const KeptFace& f : r.faces) {
    if (!f.approved()) continue;
    auto w = pool.writer();
    SQLite::Statement del(*w, "DELETE FROM photo_subjects WHERE photo_id = ?1 AND subject_id = ?2");
    del.bind(1, r.photo_id);
    del.bind(2, *f.decision.subject_id);
    del.exec();
    SQLite::Statement ins(*w,
                          "INSERT INTO photo_subjects (photo_id, subject_id, source, confidence) "
                          "VALUES (?1, ?2, 'auto_approved', NULL)");
    ins.bind(1, r.photo_id);
    ins.bind(2, *f.decision.subject_id);
    ins.exec();
  }
  for (const KeptFace& f : r.faces) {
    if (f.approved() && f.color) store_color_sample(pool, r.path, *f.decision.subject_id, *f.color);
  }
  {
    auto w = pool.writer();
    // "matched" whenever any face was kept, unmatched ones included; "pending" when none was.
    jobs::update_job_photo_status(*w, r.photo_id, counts.faces > 0 ? "matched" : "pending",
                                  std::nullopt, std::nullopt);
  }
  return counts;
}

void emit_progress(AppState& app, std::int64_t job_id, std::uint64_t total, std::uint64_t completed,
                   const PhotoResult& r, const PhotoCounts& counts) {
  ipc::Json payload = ipc::Json::object();
  payload["job_id"] = job_id;
  payload["total"] = total;
  payload["completed"] = completed;
  payload["current_path"] = r.path;
  payload["current_faces"] = counts.faces;
  payload["current_auto_approved"] = counts.auto_approved;
  payload["current_review"] = counts.review;
  payload["current_status"] = r.error ? "error" : "ok";
  // null rather than absent when the photo succeeded.
  payload["error_message"] = r.error ? ipc::Json(*r.error) : ipc::Json(nullptr);
  app.events.emit(kDetectionProgressEvent, payload);
}

// Stops the workers and waits for them when the run leaves, also by an exception, so nothing
// outlives the run.
class StopWorkers {
 public:
  explicit StopWorkers(PhotoQueue& queue) : queue_(queue) {}
  ~StopWorkers() { queue_.stop_and_wait(); }
  StopWorkers(const StopWorkers&) = delete;
  StopWorkers& operator=(const StopWorkers&) = delete;

 private:
  PhotoQueue& queue_;
};

// The logs of the loaded inputs, as the run reports them before its first photo.
void log_colour_inputs(std::int64_t job_id, const face::CategoryMap& categories,
                       const face::KitClusterMap& clusters, const people::KitColorMap& kit) {
  const char* kit_state = kit.empty() ? "off" : "ON";
  logger()->info("detect_job {}: jersey color gate {} (kit colors for {} team(s))", job_id,
                 kit_state, kit.size());
  logger()->info("detect_job {}: combined scoring {} (jersey boost {}, color boost {})", job_id,
                 kit.empty() ? "off" : "ON (color-validated)", "on", "off");
  std::size_t centroids = 0;
  for (const auto& [category, list] : clusters) centroids += list.size();
  logger()->info(
      "detect_job {}: team_color_clusters_known={} centroids across {} categories ({} "
      "categories in roster)",
      job_id, centroids, clusters.size(), distinct_categories(categories).size());
  const std::map<std::int64_t, std::vector<face::KitCluster>> ordered(clusters.begin(),
                                                                      clusters.end());
  for (const auto& [category, list] : ordered) {
    std::vector<std::string> texts;
    for (const auto& c : list) texts.push_back(cluster_text(c));
    logger()->info("  cat {} → {} kit cluster(s): {}", category, list.size(),
                   fmt::join(texts, ", "));
  }
}

}  // namespace

ipc::Json to_json(const DetectSummary& s) {
  ipc::Json j = ipc::Json::object();
  j["total_photos"] = s.total_photos;
  j["processed"] = s.processed;
  j["errored"] = s.errored;
  j["faces_total"] = s.faces_total;
  j["auto_approved"] = s.auto_approved;
  j["review"] = s.review;
  j["unmatched"] = s.unmatched;
  return j;
}

DetectSettings read_detect_settings(SQLite::Database& conn) {
  DetectSettings s;
  auto number = [&](std::string_view key, float fallback) {
    return db::f32_setting(setting(conn, key), fallback);
  };
  s.thresholds.auto_approve = number("auto_stamp_threshold", 0.45f);
  s.thresholds.match = number("match_threshold", 0.25f);
  s.thresholds.quality = number("detection_quality_threshold", 0.7f);
  s.thresholds.focus = number("focus_score_threshold", 0.0f);
  // Clamped to [0, 1]; small_face_limit multiplies each photo's largest face area by it, and 0
  // gives a limit of 0, logged as off.
  s.min_bbox_fraction = std::clamp(number("min_bbox_pct_of_largest", 0.0f), 0.0f, 1.0f);
  s.jersey_boost_disabled =
      db::disable_switch_setting(setting(conn, "disable_jersey_ocr_boost_for_jobs"));
  s.team_color_disabled =
      db::disable_switch_setting(setting(conn, "disable_team_color_boost_for_jobs"));
  s.region_model_disabled =
      db::disable_switch_setting(setting(conn, "disable_color_region_model_for_jobs"));
  s.scope = db::match_scope_setting(setting(conn, "match_scope"));
  s.inference_mode = setting(conn, "inference_mode").value_or("auto");
  return s;
}

DetectSummary detect_job(db::DbPool& pool, AppState& app, std::int64_t job_id) {
  // Settings are read once through the writer connection and stay fixed for the run.
  const DetectSettings settings = [&] {
    auto w = pool.writer();
    return read_detect_settings(*w);
  }();
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  // A missing engine throws before any database change.
  if (!engine) throw Error(std::string(kModelsLoadingMessage));
  logger()->info("detect_job {}: stored_mode={} local_ready={} (local-only)", job_id,
                 settings.inference_mode, true);
  logger()->info(
      "detect_job {}: jersey OCR boost {} · team color boost {} · bbox filter {}", job_id,
      settings.jersey_boost_disabled ? "DISABLED (signal still captured for reports)" : "enabled",
      settings.team_color_disabled ? "DISABLED (color sampling skipped too)" : "enabled",
      settings.min_bbox_fraction > 0
          ? fmt::format("ON @ {:.0f}% of largest in photo", settings.min_bbox_fraction * 100.0f)
          : std::string("off"));

  // Only reference embeddings of the engine's own model version are loaded.
  const std::string model_version(engine->model_version());
  const bool experiment = [&] {
    auto w = pool.writer();
    return read_references_v2_enabled(*w);
  }();

  auto ctx = std::make_shared<RunContext>();
  ctx->app = &app;
  ctx->job_id = job_id;
  ctx->thresholds = settings.thresholds;
  ctx->min_bbox_fraction = settings.min_bbox_fraction;
  ctx->sample_colors = !settings.team_color_disabled;

  const References refs = [&] {
    auto w = pool.writer();
    return load_references(*w, job_id, settings.scope, model_version, experiment);
  }();
  if (experiment) {
    logger()->info(
        "detect_job {}: LABS references_v2 ON — embeddings={} (alternates={}) prototypes={}",
        job_id, refs.all.size(), refs.alternates, prototype_count(refs.all));
    // The headshot set holds the non-alternate references; the main set below holds all of them.
    ctx->headshots.emplace(refs.headshots);
  }
  ctx->references = face::ReferenceSet(refs.all);

  ctx->jerseys = [&] {
    auto w = pool.writer();
    return load_jerseys(*w, job_id, settings.scope);
  }();
  logger()->info("detect_job {}: match_scope={} roster_size={} jersey_known={}", job_id,
                 scope_text(settings.scope), refs.all.size(), ctx->jerseys.size());

  // Colour inputs are optional: a failing load leaves its map empty and the run goes on.
  face::CategoryMap categories;
  face::KitClusterMap clusters;
  people::KitColorMap kit;
  {
    auto w = pool.writer();
    try {
      categories = load_categories(*w, refs.all);
    } catch (const std::exception&) {
      categories.clear();
    }
    try {
      clusters = face::load_kit_clusters(*w, distinct_categories(categories));
    } catch (const std::exception&) {
      clusters.clear();
    }
    // Kit colours are loaded only when the job's team colour filter is enabled.
    if (people::read_team_color_filter_enabled(*w, job_id)) {
      try {
        kit = people::team_kit_colors(*w, job_id);
      } catch (const std::exception&) {
        kit.clear();
      }
    }
  }
  log_colour_inputs(job_id, categories, clusters, kit);

  // Nothing is changed before this point.
  std::vector<std::pair<std::int64_t, std::string>> queue;
  {
    auto w = pool.writer();
    {
      db::DeferredTransaction tx(*w);
      // One transaction clears the job's links and detections and resets photos with a non-null
      // status outside the four queued ones to pending, so they join the queue.
      for (const char* sql :
           {"DELETE FROM photo_subjects WHERE photo_id IN (SELECT id FROM job_photos WHERE "
            "job_id = ?1)",
            "DELETE FROM face_detections WHERE photo_id IN (SELECT id FROM job_photos WHERE "
            "job_id = ?1)",
            "UPDATE job_photos SET status = 'pending' WHERE job_id = ?1 AND status NOT IN "
            "('pending','unmatched','matched','error')"}) {
        SQLite::Statement q(*w, sql);
        q.bind(1, job_id);
        q.exec();
      }
      // The shadow log is cleared only with the experiment on.
      if (experiment) {
        SQLite::Statement q(*w, "DELETE FROM match_shadow_log WHERE job_id = ?1");
        q.bind(1, job_id);
        q.exec();
      }
      tx.commit();
    }
    // The queue is read after the commit, on the same connection.
    SQLite::Statement q(*w, kPhotoQueueSql);
    q.bind(1, job_id);
    while (q.executeStep())
      queue.emplace_back(q.getColumn(0).getInt64(), q.getColumn(1).getString());
  }
  ctx->use_region_model = engine->color_region && !settings.region_model_disabled;
  if (ctx->use_region_model) {
    logger()->info("detect_job: v0 color+region model ENABLED for chest-crop sampling");
  }

  DetectSummary summary;
  summary.total_photos = queue.size();
  auto photos = std::make_shared<PhotoQueue>(std::move(queue));
  {
    // On the blocking pool already, waiting for it could deadlock: one photo at a time here.
    const bool inline_work = TaskPools::on_blocking_pool();
    // Declared before any worker starts, so its destructor stops the workers and waits for them
    // when the block ends or store_photo throws.
    StopWorkers stop(*photos);
    if (!inline_work) {
      // At most kDetectWorkers workers, and never more than there are photos.
      for (std::size_t w = 0; w < std::min(kDetectWorkers, photos->size()); ++w) {
        photos->worker_started();
        // The lambda holds ctx and photos by shared_ptr, so both live as long as any worker.
        app.pools.spawn_blocking([ctx, photos] { photos->work(*ctx); });
      }
    }
    // Exactly one result per photo is taken; completed runs from 1 to total, e.g. 1, 2, 3 for
    // three photos, and is the count sent in each event.
    for (std::uint64_t completed = 1; completed <= summary.total_photos; ++completed) {
      // Inline, the photos come in queue order; otherwise in the order the workers finish them.
      PhotoResult r = inline_work ? photos->detect_at(*ctx, completed - 1) : photos->take();
      PhotoCounts counts;
      if (r.error) {
        ++summary.errored;
        try {
          auto w = pool.writer();
          jobs::update_job_photo_status(*w, r.photo_id, "error", r.error, std::nullopt);
        } catch (const std::exception&) {
          // The photo keeps its earlier status; the event still reports the failure.
        }
      } else {
        counts = store_photo(pool, job_id, r);
        ++summary.processed;
        summary.faces_total += counts.faces;
        summary.auto_approved += counts.auto_approved;
        summary.review += counts.review;
        summary.unmatched += counts.unmatched;
      }
      // An errored photo reports zero counts.
      emit_progress(app, job_id, summary.total_photos, completed, r, counts);
    }
  }

  // The second pass runs only with team colours enabled and gets the categories loaded above; its
  // failure is only logged.
  if (!settings.team_color_disabled) {
    try {
      run_second_pass(app, pool, job_id, categories);
    } catch (const std::exception& e) {
      logger()->warn("detect_job {}: second pass failed: {}", job_id, e.what());
    }
  }
  // Sets the first counter to 0 and the second to the number of photos; a failure is ignored.
  try {
    auto w = pool.writer();
    SQLite::Statement q(*w,
                        "UPDATE jobs SET cascade_aws_calls_made = 0, "
                        "cascade_aws_calls_skipped_high = ?1 WHERE id = ?2");
    q.bind(1, static_cast<std::int64_t>(summary.total_photos));
    q.bind(2, job_id);
    q.exec();
  } catch (const std::exception&) {
    // Other subsystems only report these counters.
  }
  return summary;
}

namespace {
// Guards the set of claimed job ids shared by all DetectionClaim objects.
std::mutex claims_mu;
std::set<std::int64_t>& claims() {
  static std::set<std::int64_t> jobs;
  return jobs;
}
}  // namespace

// A second claim for the same job throws, so at most one detection holds a job in this process at
// a time.
DetectionClaim::DetectionClaim(std::int64_t job_id) : job_id_(job_id) {
  std::lock_guard lock(claims_mu);
  if (!claims().insert(job_id).second) {
    throw Error(fmt::format("detection is already running for job {}", job_id));
  }
}

// Runs only for a claim whose constructor succeeded, so a refused claim never frees the job held
// by another.
DetectionClaim::~DetectionClaim() {
  std::lock_guard lock(claims_mu);
  claims().erase(job_id_);
}

// A snapshot: the answer can change as soon as the lock is released.
bool DetectionClaim::held(std::int64_t job_id) {
  std::lock_guard lock(claims_mu);
  return claims().count(job_id) > 0;
}

}  // namespace tessary::processing
