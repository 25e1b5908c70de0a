/*
 * Turns a batch of headshot files into new subjects of one organization, and separately backfills
 * an embedding for subjects that lack one for the current recogniser. index_headshots runs
 * index_one per input in this order: a duplicate test under the writer, detection and encoding
 * with no lock held, an insert transaction that repeats the duplicate test, then a thumbnail and a
 * jersey number that may fail without undoing the subject. The heal selects its candidates in one
 * locked query, releases the writer, then embeds each thumbnail and inserts one row per success.
 * Both paths tally each item with count and emit one progress event per item.
 */
#include "processing/index_headshots.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <vips/vips8>

#include "app_state.h"
#include "catalog/file_extension.h"
#include "catalog/image_pipeline.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "face/embedding.h"
#include "face/local/loader.h"
#include "face/local/pipeline.h"
#include "face/ocr.h"
#include "people/organizations.h"
#include "processing/thumbnails.h"

namespace tessary::processing {
namespace {

// Status strings that count matches exactly; any other status, including the "error" default of a
// fresh HeadshotIndexItem, is tallied as errored.
constexpr std::string_view kStatusCreated = "created";
constexpr std::string_view kStatusDuplicate = "duplicate_external_id";
constexpr std::string_view kStatusNoFace = "no_face";
// Converted to milliseconds when launch_embedding_heal schedules the heal.
constexpr auto kHealDelay = std::chrono::seconds(8);

constexpr const char* kDuplicateSql =
    "SELECT COUNT(*) FROM subjects WHERE organization_id = ?1 AND external_id = ?2";
constexpr const char* kInsertEmbeddingSql =
    "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, quality_score, "
    "model_version) VALUES (?1, ?2, ?3, ?4, ?5)";

bool is_duplicate(SQLite::Database& conn, std::int64_t organization_id,
                  const std::string& external_id) {
  SQLite::Statement q(conn, kDuplicateSql);
  q.bind(1, organization_id);
  q.bind(2, external_id);
  // COUNT(*) yields one row even when nothing matches, so a missing row only happens on failure;
  // any count above zero means the Person ID is taken in this organization.
  return q.executeStep() && q.getColumn(0).getInt64() > 0;
}

// The first test runs before any model work; a failing query counts as no duplicate.
bool duplicate_before_detection(db::DbPool& pool, std::int64_t organization_id,
                                const std::string& external_id) {
  try {
    auto w = pool.writer();
    return is_duplicate(*w, organization_id, external_id);
  } catch (const std::exception&) {
    // The item goes on to detection; the repeated test inside insert_subject then decides.
    return false;
  }
}

std::string duplicate_message(const std::string& external_id) {
  return fmt::format("A subject with Person ID '{}' already exists in this organization.",
                     external_id);
}

// An empty optional binds SQL NULL through the index-only bind, so a missing category or
// subcategory is stored as NULL.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::int64_t>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind(index);
  }
}

// A failed insert is thrown rather than returned as a third outcome.
enum class InsertOutcome { kCreated, kDuplicate };

// The subject and its embedding in one transaction, after repeating the duplicate test
// inside it (another run may have created the Person ID since the first test).
InsertOutcome insert_subject(SQLite::Database& conn, std::int64_t organization_id,
                             std::optional<std::int64_t> category_id,
                             std::optional<std::int64_t> subcategory_id,
                             const IndexHeadshotInput& input, const std::vector<std::uint8_t>& blob,
                             double score, const std::string& model_version,
                             std::int64_t& subject_id) {
  try {
    // The duplicate test and both inserts share this transaction, so a committed subject always
    // has its embedding row.
    conn.exec("BEGIN DEFERRED");
    bool duplicate = false;
    try {
      duplicate = is_duplicate(conn, organization_id, input.external_id);
    } catch (const SQLite::Exception&) {
      // A failing test inside the transaction lets the insert proceed, matching the lenient first
      // test.
      duplicate = false;
    }
    if (duplicate) {
      conn.exec("ROLLBACK");
      return InsertOutcome::kDuplicate;
    }
    SQLite::Statement ins(conn,
                          "INSERT INTO subjects (external_id, display_name, organization_id, "
                          "category_id, subcategory_id) VALUES (?1, ?2, ?3, ?4, ?5)");
    ins.bind(1, input.external_id);
    ins.bind(2, input.display_name);
    ins.bind(3, organization_id);
    bind_optional(ins, 4, category_id);
    bind_optional(ins, 5, subcategory_id);
    ins.exec();
    // The new subject's rowid is written back to the caller and becomes the embedding row's
    // subject_id.
    subject_id = conn.getLastInsertRowid();
    insert_embedding(conn, subject_id, blob, input.file_path, score, model_version);
    conn.exec("COMMIT");
    return InsertOutcome::kCreated;
  } catch (const std::exception&) {
    // sqlite3_get_autocommit returns zero only while a transaction is open; if BEGIN itself failed
    // there is nothing to roll back.
    if (!sqlite3_get_autocommit(conn.getHandle())) {
      try {
        conn.exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    // A ROLLBACK failure is swallowed above so the original error is the one rethrown.
    throw;
  }
}

// Reads a jersey number from the headshot and stores it; every failure is logged and ends the
// step, leaving jersey_number untouched. The writer is taken only for the final update.
void store_jersey(AppState& app, db::DbPool& pool, const std::string& path,
                  std::int64_t subject_id) {
  auto logger = log::target(kIndexHeadshotsLogTarget);
  face::RgbImage image;
  try {
    // Formats outside decode_by_extension's list end the jersey step here, even though detection
    // may have read the same file.
    image = decode_by_extension(path);
  } catch (const std::exception& e) {
    logger->warn("ocr: headshot {} → could not open as image (HEIC? unsupported?): {}", path,
                 full_message(e));
    return;
  }
  std::optional<std::string> number;
  try {
    number = face::read_headshot_jersey(app, image.view());
  } catch (const std::exception& e) {
    logger->warn("ocr: headshot {} → OCR error: {}", path, full_message(e));
    return;
  }
  if (!number) {
    logger->info("ocr: headshot {} → no jersey number found → subject {} jersey_number stays NULL",
                 path, subject_id);
    return;
  }
  logger->info("ocr: headshot {} → jersey #{} → subject {}", path, *number, subject_id);
  try {
    auto w = pool.writer();
    SQLite::Statement up(*w, "UPDATE subjects SET jersey_number = ?1 WHERE id = ?2");
    up.bind(1, *number);
    up.bind(2, subject_id);
    up.exec();
  } catch (const std::exception&) {
    // The subject stays without a number; the item is already "created".
  }
}

// completed is the count of finished items including this one, e.g. the third of ten items reports
// total 10, completed 3.
void emit_progress(AppState& app, std::int64_t organization_id, std::size_t total,
                   std::size_t completed, const HeadshotIndexItem& item) {
  ipc::Json payload = ipc::Json::object();
  payload["organization_id"] = organization_id;
  payload["total"] = total;
  payload["completed"] = completed;
  payload["current_path"] = item.file_path;
  payload["current_external_id"] = item.external_id;
  payload["status"] = item.status;
  payload["error_message"] =
      item.error_message ? ipc::Json(*item.error_message) : ipc::Json(nullptr);
  app.events.emit("index-headshots-progress", payload);
}

void count(HeadshotIndexSummary& s, const HeadshotIndexItem& item) {
  if (item.status == kStatusCreated) {
    ++s.created;
  } else if (item.status == kStatusNoFace) {
    ++s.no_face;
  } else if (item.status == kStatusDuplicate) {
    ++s.duplicate;
  } else {
    ++s.errored;
  }
}

// Detection and the chosen face's blob; the item gets its status or confidence. Returns
// the blob, or nothing when the item ended here.
std::optional<std::vector<std::uint8_t>> embed_item(
    const std::shared_ptr<face::LocalEngine>& engine, const std::string& path, bool skip_ocr,
    HeadshotIndexItem& item) {
  // Without an engine only the message is set; status keeps its "error" default.
  if (!engine) {
    item.error_message = std::string(kNoEngineMessage);
    return std::nullopt;
  }
  face::LocalDetectOutput out;
  try {
    out = face::embed_subject_headshot(*engine, path, skip_ocr);
  } catch (const std::exception& e) {
    item.error_message = full_message(e);
    return std::nullopt;
  }
  if (out.faces.empty()) {
    item.status = kStatusNoFace;
    item.error_message = std::string(kNoFaceMessage);
    return std::nullopt;
  }
  // The confidence is recorded before encoding, so an item whose encoding fails still reports the
  // face's score.
  const face::LocalFace& best = face::best_face(out.faces);
  item.face_confidence = best.score;
  try {
    return face::embedding_to_blob(best.embedding);
  } catch (const std::exception& e) {
    item.error_message = fmt::format("Embedding encode failed: {}", full_message(e));
    return std::nullopt;
  }
}

// Builds one item's result; every failure becomes a status or message on the item rather than an
// exception, so the batch continues.
HeadshotIndexItem index_one(AppState& app, db::DbPool& pool,
                            const std::shared_ptr<face::LocalEngine>& engine,
                            const std::string& model_version, std::int64_t organization_id,
                            std::optional<std::int64_t> category_id,
                            std::optional<std::int64_t> subcategory_id,
                            const IndexHeadshotInput& input) {
  HeadshotIndexItem item;
  item.file_path = input.file_path;
  item.external_id = input.external_id;
  if (duplicate_before_detection(pool, organization_id, input.external_id)) {
    item.status = kStatusDuplicate;
    item.error_message = duplicate_message(input.external_id);
    return item;
  }
  // Detection skips OCR; the jersey number is read separately by store_jersey only after the
  // subject exists.
  const auto blob = embed_item(engine, input.file_path, /*skip_ocr=*/true, item);
  if (!blob) return item;

  std::int64_t subject_id = 0;
  try {
    auto w = pool.writer();
    // face_confidence is always set when embed_item returned a blob, so dereferencing it here is
    // sound.
    if (insert_subject(*w, organization_id, category_id, subcategory_id, input, *blob,
                       *item.face_confidence, model_version,
                       subject_id) == InsertOutcome::kDuplicate) {
      // Created by another run since the first test: reported exactly like that test.
      item.status = kStatusDuplicate;
      // Cleared so this item reads the same as one stopped by the first test, which never ran
      // detection.
      item.face_confidence.reset();
      item.error_message = duplicate_message(input.external_id);
      return item;
    }
  } catch (const std::exception& e) {
    // insert_subject has rolled back, so no subject or embedding remains for this item.
    item.error_message = fmt::format("DB insert failed: {}", full_message(e));
    return item;
  }
  item.status = kStatusCreated;
  item.subject_id = subject_id;

  try {
    // The thumbnail comes after the commit, so it only runs for a subject that exists.
    make_subject_thumbnail(app, pool, subject_id, input.file_path);
  } catch (const std::exception&) {
    // A missing thumbnail never undoes the subject.
  }
  store_jersey(app, pool, input.file_path, subject_id);
  return item;
}

// A subject chosen for the heal, copied out of the selection query so the writer can be released
// before model work.
struct HealCandidate {
  std::int64_t id = 0;
  std::string external_id;
  std::string thumbnail_path;
};

}  // namespace

void insert_embedding(SQLite::Database& conn, std::int64_t subject_id,
                      std::span<const std::uint8_t> blob, const std::string& source, double score,
                      const std::string& model_version) {
  SQLite::Statement ins(conn, kInsertEmbeddingSql);
  ins.bind(1, subject_id);
  // Bound as a BLOB of exactly blob.size() bytes; the size is narrowed to int for SQLite.
  ins.bind(2, blob.data(), static_cast<int>(blob.size()));
  ins.bind(3, source);
  ins.bind(4, score);
  ins.bind(5, model_version);
  ins.exec();
}

face::RgbImage decode_by_extension(const std::string& path) {
  // The vips runtime must be initialised before any loader below is called.
  catalog::ensure_vips();
  const auto ext = catalog::lower_extension(path);
  // A path with no extension cannot pick a loader and is rejected before any file access.
  if (!ext) throw Error(fmt::format("no file extension to pick a decoder: {}", path));
  using Loader = vips::VImage (*)(const char*, vips::VOption*);
  Loader load = nullptr;
  // The lowered extension alone chooses the loader, so a PNG named .jpg fails in jpegload instead
  // of being read as PNG.
  if (*ext == "jpg" || *ext == "jpeg" || *ext == "jpe" || *ext == "jfif") {
    load = vips::VImage::jpegload;
  } else if (*ext == "png") {
    load = vips::VImage::pngload;
  } else if (*ext == "tif" || *ext == "tiff") {
    load = vips::VImage::tiffload;
  } else if (*ext == "webp") {
    load = vips::VImage::webpload;
  } else if (*ext == "gif") {
    load = vips::VImage::gifload;
  } else {
    throw Error(fmt::format("unsupported image format: {}", *ext));
  }
  try {
    // The loader takes ownership of the options, so they are made only for a call.
    vips::VImage img =
        load(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    // copy_memory renders the pipeline into one memory buffer, so VIPS_IMAGE_ADDR below points at
    // real pixel rows.
    vips::VImage rgb = catalog::to_rgb8(img).copy_memory();
    face::RgbImage out;
    out.width = static_cast<std::uint32_t>(rgb.width());
    out.height = static_cast<std::uint32_t>(rgb.height());
    VipsImage* raw = rgb.get_image();
    // Three bytes per pixel, e.g. a 640×480 image has 1920-byte rows and a 921600-byte buffer.
    const std::size_t row_bytes = std::size_t{out.width} * 3;
    out.pixels.resize(row_bytes * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
      // Copied row by row through VIPS_IMAGE_ADDR rather than in one block from the start of the
      // image.
      std::memcpy(out.pixels.data() + y * row_bytes, VIPS_IMAGE_ADDR(raw, 0, y), row_bytes);
    }
    return out;
  } catch (const vips::VError& e) {
    // Converted so callers catch only tessary::Error with the vips text.
    throw Error(catalog::vips_error_text(e));
  }
}

ipc::Json to_json(const HeadshotIndexItem& item) {
  ipc::Json j = ipc::Json::object();
  j["file_path"] = item.file_path;
  j["external_id"] = item.external_id;
  j["status"] = item.status;
  // Empty optionals become JSON null rather than being left out.
  j["subject_id"] = item.subject_id ? ipc::Json(*item.subject_id) : ipc::Json(nullptr);
  j["face_confidence"] =
      item.face_confidence ? ipc::Json(*item.face_confidence) : ipc::Json(nullptr);
  j["error_message"] = item.error_message ? ipc::Json(*item.error_message) : ipc::Json(nullptr);
  return j;
}

ipc::Json to_json(const HeadshotIndexSummary& s) {
  ipc::Json j = ipc::Json::object();
  j["organization_id"] = s.organization_id;
  j["total"] = s.total;
  j["created"] = s.created;
  j["no_face"] = s.no_face;
  j["duplicate"] = s.duplicate;
  j["errored"] = s.errored;
  ipc::Json items = ipc::Json::array();
  for (const auto& item : s.items) items.push_back(to_json(item));
  j["items"] = std::move(items);
  return j;
}

std::string model_version_of(const face::LocalEngine* engine) {
  return engine ? std::string(engine->model_version()) : std::string(kFallbackModelVersion);
}

std::string current_model_version(const AppState& app) {
  // The shared_ptr copy keeps the engine alive while its version is read.
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  return model_version_of(engine.get());
}

HeadshotIndexSummary index_headshots(AppState& app, db::DbPool& pool, std::int64_t organization_id,
                                     std::optional<std::int64_t> category_id,
                                     std::optional<std::int64_t> subcategory_id,
                                     const std::vector<IndexHeadshotInput>& items) {
  // Read once, so every item in the batch uses the same engine and stores the same model version
  // even if app.engine is replaced mid-run.
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  const std::string model_version = model_version_of(engine.get());
  HeadshotIndexSummary summary;
  summary.organization_id = organization_id;
  summary.total = static_cast<std::int64_t>(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    HeadshotIndexItem item = index_one(app, pool, engine, model_version, organization_id,
                                       category_id, subcategory_id, items[i]);
    count(summary, item);
    summary.items.push_back(std::move(item));
    // Emitted after the item is counted and stored, so the event always describes a finished item.
    emit_progress(app, organization_id, items.size(), i + 1, summary.items.back());
  }
  return summary;
}

HeadshotIndexSummary heal_organization_embeddings(db::DbPool& pool, AppState& app,
                                                  std::int64_t organization_id) {
  const std::shared_ptr<face::LocalEngine> engine = app.engine;
  const std::string model_version = model_version_of(engine.get());

  std::vector<HealCandidate> selected;
  {
    // The writer is held only for this block; it is released before any image or model work.
    auto w = pool.writer();
    // Picks subjects with a non-empty thumbnail and no embedding under the current version, e.g. a
    // subject whose only embeddings carry another model version is selected.
    SQLite::Statement q(
        *w,
        "SELECT s.id, s.external_id, s.thumbnail_path FROM subjects s WHERE s.organization_id = ?1 "
        "AND s.thumbnail_path IS NOT NULL AND s.thumbnail_path != '' AND NOT EXISTS ( SELECT 1 "
        "FROM face_embeddings fe WHERE fe.subject_id = s.id AND fe.model_version = ?2 ) ORDER BY "
        "s.id");
    q.bind(1, organization_id);
    q.bind(2, model_version);
    while (q.executeStep()) {
      selected.push_back(
          {q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
  }

  HeadshotIndexSummary summary;
  summary.organization_id = organization_id;
  summary.total = static_cast<std::int64_t>(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const HealCandidate& c = selected[i];
    HeadshotIndexItem item;
    item.file_path = c.thumbnail_path;
    item.external_id = c.external_id;
    item.subject_id = c.id;
    std::error_code ec;
    (void)std::filesystem::status(c.thumbnail_path, ec);
    if (ec) {
      item.error_message = fmt::format("file not found: {}", c.thumbnail_path);
    } else if (auto blob = embed_item(engine, c.thumbnail_path, /*skip_ocr=*/true, item)) {
      try {
        auto w = pool.writer();
        // The thumbnail path is stored as the embedding's source.
        insert_embedding(*w, c.id, *blob, c.thumbnail_path, *item.face_confidence, model_version);
        item.status = kStatusCreated;
      } catch (const std::exception& e) {
        item.error_message = full_message(e);
      }
    }
    count(summary, item);
    summary.items.push_back(std::move(item));
    emit_progress(app, organization_id, selected.size(), i + 1, summary.items.back());
  }
  return summary;
}

std::int64_t heal_embeddings(AppState& app) {
  auto logger = log::target(kIndexHeadshotsLogTarget);
  // Without a pool the heal does nothing and reports 0.
  const std::shared_ptr<db::DbPool> pool = app.db;
  if (!pool) {
    logger->warn("embedding heal: DbPool not managed yet, skipping");
    return 0;
  }
  std::vector<people::Organization> organizations;
  try {
    auto w = pool->writer();
    organizations = people::list_organizations(*w);
  } catch (const std::exception& e) {
    logger->warn("embedding heal: failed to list organizations: {}", full_message(e));
    return 0;
  }
  std::int64_t total = 0;
  for (const auto& org : organizations) {
    try {
      // A failing organization is logged and skipped; the others still run, and only created
      // embeddings add to the total.
      const HeadshotIndexSummary s = heal_organization_embeddings(*pool, app, org.id);
      if (s.created > 0) {
        total += s.created;
        logger->info("embedding heal: org {} re-embedded {} subject(s) for the current model",
                     org.id, s.created);
      }
    } catch (const std::exception& e) {
      logger->warn("embedding heal: org {} failed: {}", org.id, full_message(e));
    }
  }
  if (total > 0) {
    logger->info("embedding heal complete: {} subject(s) re-embedded", total);
    // The event carries the total and fires only when at least one embedding was created.
    app.events.emit("embeddings-healed", ipc::Json(total));
  }
  return total;
}

void launch_embedding_heal(AppState& app) {
  // The task captures app by reference, so app must outlive the scheduled run; any exception is
  // logged instead of escaping the worker.
  app.pools.spawn_after(std::chrono::duration_cast<std::chrono::milliseconds>(kHealDelay), [&app] {
    try {
      heal_embeddings(app);
    } catch (const std::exception& e) {
      log::target(kIndexHeadshotsLogTarget)->error("embedding heal: {}", full_message(e));
    }
  });
}

}  // namespace tessary::processing

namespace tessary::ipc {

processing::IndexHeadshotInput Decoder<processing::IndexHeadshotInput>::decode(const Json& v) {
  processing::IndexHeadshotInput o;
  // Reads the three input fields by name into a fresh IndexHeadshotInput.
  RecordReader r(v, "IndexHeadshotInput", 3);
  r.field("file_path", o.file_path);
  r.field("display_name", o.display_name);
  r.field("external_id", o.external_id);
  r.finish();
  return o;
}

}  // namespace tessary::ipc
