/*
 * Applies reviewer decisions to detected faces and turns faces into alternate references. Each
 * public action takes the pool's writer and opens a deferred transaction. It reads the detection
 * first, then runs the helpers that change the review state, the photo's credits and the alternate
 * rows, and commits once. The colour sample and the embed on confirm take the pool themselves or
 * decode images, so they run only after that writer scope has closed. The alternate path built
 * from a detection id is the key shared by the look-up, the removal and the promotion insert.
 */
#include "processing/review_actions.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "catalog/rgb_pixels.h"
#include "core/error.h"
#include "core/log.h"
#include "db/columns.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "face/color.h"
#include "face/color_choice.h"
#include "face/embedding.h"
#include "face/local/pipeline.h"
#include "jobs/embed_job.h"
#include "processing/index_headshots.h"
#include "processing/second_pass.h"

namespace tessary::processing {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::target(kDetectLogTarget);
}

// Other faces of the photo that still show the subject: approved automatically or by review.
constexpr const char* kApprovedElsewhereSql =
    "SELECT COUNT(*) FROM face_detections WHERE photo_id = ?1 AND matched_subject_id = ?2 AND "
    "match_source IN ('auto_approved', 'confirmed', 'reassigned') AND id <> ?3";

// Sets the review state with the moment and the job's high threshold of that moment (NULL
// when the photo's job cannot be found); a reassignment also moves the subject.
void mark_reviewed(SQLite::Database& conn, std::int64_t detection_id, std::string_view state,
                   std::optional<std::int64_t> new_subject) {
  // The correlated subquery reaches the job through the updated row's own photo_id. With
  // new_subject 7 and state "reassigned", the SET clause gains matched_subject_id = ?3 before
  // confirmed_at.
  SQLite::Statement q(
      conn, fmt::format(
                "UPDATE face_detections SET match_source = ?2, {}confirmed_at = CURRENT_TIMESTAMP, "
                "confirmed_threshold = (SELECT j.cascade_high_threshold FROM job_photos jp "
                "JOIN jobs j ON j.id = jp.job_id WHERE jp.id = face_detections.photo_id) "
                "WHERE id = ?1",
                new_subject ? "matched_subject_id = ?3, " : ""));
  q.bind(1, detection_id);
  q.bind(2, std::string(state));
  // ?3 exists in the statement text only when new_subject is set, so it is bound only then.
  if (new_subject) q.bind(3, *new_subject);
  q.exec();
}

// Credits `subject_id` to the photo as 'auto_approved', replacing an automatic row of any
// source but keeping a manual one as it is.
void credit_subject(SQLite::Database& conn, std::int64_t photo_id, std::int64_t subject_id) {
  // Because of DO NOTHING, the insert alone would keep any existing row with its old source.
  // Deleting the non-manual rows first lets an 'aws_auto_approved' row become 'auto_approved',
  // while a 'manual' row survives the delete and turns the insert into a no-op.
  SQLite::Statement del(conn,
                        "DELETE FROM photo_subjects WHERE photo_id = ?1 AND subject_id = ?2 AND "
                        "source <> 'manual'");
  del.bind(1, photo_id);
  del.bind(2, subject_id);
  del.exec();
  SQLite::Statement ins(conn,
                        "INSERT INTO photo_subjects (photo_id, subject_id, source) VALUES (?1, "
                        "?2, 'auto_approved') ON CONFLICT (photo_id, subject_id) DO NOTHING");
  ins.bind(1, photo_id);
  ins.bind(2, subject_id);
  ins.exec();
}

// Which automatic credits a withdrawn face takes with it.
enum class AutoCredits { kOwn, kOwnAndAws };

// Removes the automatic credit of `subject_id` unless another approved face of the photo
// still shows that subject; manual credits always stay.
void drop_credit_unless_shown(SQLite::Database& conn, std::int64_t photo_id,
                              std::int64_t subject_id, std::int64_t detection_id,
                              AutoCredits which) {
  // Excluding this detection matters for reassign, which calls this before mark_reviewed, while
  // the face may still have an approved source that would otherwise count itself.
  SQLite::Statement count(conn, kApprovedElsewhereSql);
  count.bind(1, photo_id);
  count.bind(2, subject_id);
  count.bind(3, detection_id);
  // COUNT(*) always yields exactly one row, so the result of the step needs no check.
  count.executeStep();
  if (count.getColumn(0).getInt64() > 0) return;
  // Reject clears both automatic kinds, while reassign passes kOwn and leaves an
  // 'aws_auto_approved' credit in place.
  SQLite::Statement del(
      conn, which == AutoCredits::kOwn
                ? "DELETE FROM photo_subjects WHERE photo_id = ?1 AND subject_id = ?2 AND "
                  "source = 'auto_approved'"
                : "DELETE FROM photo_subjects WHERE photo_id = ?1 AND subject_id = ?2 AND "
                  "source IN ('auto_approved', 'aws_auto_approved')");
  del.bind(1, photo_id);
  del.bind(2, subject_id);
  del.exec();
}

// Deletes the alternate made from this detection, whichever subject holds it; the count.
int drop_alternates(SQLite::Database& conn, std::int64_t detection_id) {
  // Matching on the path alone finds the alternate even after the detection's subject has changed;
  // exec returns how many rows were deleted.
  SQLite::Statement del(conn, "DELETE FROM face_embeddings WHERE source_image_path = ?1");
  del.bind(1, alternate_path(detection_id));
  return del.exec();
}

// The subject's alternates; a failing count counts as 0.
std::int64_t count_alternates(SQLite::Database& conn, std::int64_t subject_id) {
  try {
    SQLite::Statement q(conn,
                        "SELECT COUNT(*) FROM face_embeddings WHERE subject_id = ?1 AND "
                        "source_image_path LIKE 'alternate:%'");
    q.bind(1, subject_id);
    if (q.executeStep()) return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    logger()->warn("counting the alternates of subject {} failed: {}", subject_id, full_message(e));
  }
  // A failing count also ends here, so promotion then behaves as if the subject were below the
  // cap.
  return 0;
}

// Deletes the subject's weakest alternate: lowest quality_score (unscored after every
// scored row), then oldest, then lowest id; returns its id. A failing or empty choice
// deletes nothing; a failing delete throws the database's error.
std::optional<std::int64_t> evict_weakest_alternate(SQLite::Database& conn,
                                                    std::int64_t subject_id) {
  // `quality_score IS NULL` sorts 0 before 1, which puts scored rows first; with scores 0.4, NULL
  // and 0.2, the 0.2 row is chosen. Promotion inserts NULL scores, so among promoted alternates
  // alone the oldest is chosen first.
  std::optional<std::int64_t> victim;
  try {
    SQLite::Statement q(conn,
                        "SELECT id FROM face_embeddings WHERE subject_id = ?1 AND "
                        "source_image_path LIKE 'alternate:%' ORDER BY quality_score IS NULL, "
                        "quality_score, created_at, id LIMIT 1");
    q.bind(1, subject_id);
    if (q.executeStep()) victim = q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    logger()->warn("choosing an alternate of subject {} to evict failed: {}", subject_id,
                   full_message(e));
  }
  if (!victim) return std::nullopt;
  SQLite::Statement del(conn, "DELETE FROM face_embeddings WHERE id = ?1");
  del.bind(1, *victim);
  del.exec();
  return victim;
}

// Holds the photo file, the matched subject, its category, and the face box as stored, narrowed to
// float for torso_crop.
struct SampleSource {
  std::string file_path;
  std::int64_t subject_id = 0;
  std::int64_t category_id = 0;
  float x = 0, y = 0, w = 0, h = 0;
};

// What the colour sample needs, read under a short writer hold; none when a value is
// missing or the read fails.
std::optional<SampleSource> read_sample_source(db::DbPool& pool, std::int64_t detection_id) {
  try {
    // The writer is released when this function returns, so the image decoding in the caller runs
    // without it.
    auto w = pool.writer();
    SQLite::Statement q(*w,
                        "SELECT jp.file_path, d.matched_subject_id, s.category_id, d.bbox_x, "
                        "d.bbox_y, d.bbox_w, d.bbox_h FROM face_detections d JOIN job_photos jp "
                        "ON jp.id = d.photo_id LEFT JOIN subjects s ON s.id = "
                        "d.matched_subject_id WHERE d.id = ?1");
    q.bind(1, detection_id);
    if (!q.executeStep()) return std::nullopt;
    // All seven columns must be set. Through the LEFT JOIN, a missing subject gives a NULL
    // category, and a detection without a match gives a NULL subject.
    for (int i = 0; i < 7; ++i) {
      if (q.getColumn(i).isNull()) return std::nullopt;
    }
    SampleSource s;
    s.file_path = db::column_text(q, 0);
    s.subject_id = db::column_i64(q, 1);
    s.category_id = db::column_i64(q, 2);
    s.x = static_cast<float>(q.getColumn(3).getDouble());
    s.y = static_cast<float>(q.getColumn(4).getDouble());
    s.w = static_cast<float>(q.getColumn(5).getDouble());
    s.h = static_cast<float>(q.getColumn(6).getDouble());
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Teaches the kit-colour model the shirt colour below a confirmed face. Never throws;
// a photo that cannot be decoded is a warning, a missing value or colour a silent skip.
void store_confirmed_color_sample(db::DbPool& pool, const AppState& app,
                                  std::int64_t detection_id) noexcept {
  // The stages are: read the row, decode the pipeline preview, crop the torso below the box, pick
  // its dominant non-skin colour, and insert it for the subject's category. The outer catch keeps
  // any other exception inside this noexcept function.
  try {
    const auto src = read_sample_source(pool, detection_id);
    if (!src) return;
    std::optional<catalog::RgbPixels> pixels;
    try {
      pixels = catalog::decode_rgb_pixels(catalog::preview_path_for_pipeline(app, src->file_path));
    } catch (const std::exception& e) {
      logger()->warn("confirm color sample: image decode failed for {} — skipping: {}",
                     src->file_path, full_message(e));
      return;
    }
    const auto torso = face::torso_crop(pixels->view(), src->x, src->y, src->w, src->h);
    if (!torso) return;
    const auto color = face::dominant_non_skin_color(torso->view());
    if (!color) return;
    if (const auto err =
            face::insert_confirmed_sample(pool, src->category_id, color->packed(), detection_id)) {
      logger()->warn("confirm color sample: insert failed for detection {} cat {}: {}",
                     detection_id, src->category_id, *err);
      return;
    }
    logger()->info("confirm color sample: detection {} subject {} cat {} → #{:02x}{:02x}{:02x}",
                   detection_id, src->subject_id, src->category_id, color->r, color->g, color->b);
  } catch (const std::exception& e) {
    logger()->warn("confirm color sample: detection {} skipped: {}", detection_id, full_message(e));
  }
}

}  // namespace

std::string alternate_path(std::int64_t detection_id) {
  // For detection 42 this gives "alternate:detection_id=42", which the 'alternate:%' patterns used
  // for counting and eviction also match.
  return fmt::format("{}{}", kAlternatePathPrefix, detection_id);
}

DetectionRef read_detection(SQLite::Database& conn, std::int64_t detection_id,
                            bool with_embedding) {
  try {
    SQLite::Statement q(conn,
                        "SELECT photo_id, matched_subject_id, embedding FROM face_detections "
                        "WHERE id = ?1");
    q.bind(1, detection_id);
    // A missing row and a caught read failure both fall through to the single throw below.
    if (q.executeStep()) {
      DetectionRef d;
      d.photo_id = db::column_i64(q, 0);
      d.subject_id = db::column_opt_i64(q, 1);
      if (with_embedding) {
        // The blob is copied only when asked for, so the other actions never carry the embedding
        // bytes.
        const auto col = q.getColumn(2);
        const auto* bytes = static_cast<const std::uint8_t*>(col.getBlob());
        d.embedding.assign(bytes, bytes + col.getBytes());
      }
      return d;
    }
  } catch (const std::exception& e) {
    logger()->warn("reading detection {} failed: {}", detection_id, full_message(e));
  }
  throw Error(fmt::format("detection {} not found", detection_id));
}

std::optional<std::int64_t> find_alternate(SQLite::Database& conn, std::int64_t subject_id,
                                           std::int64_t detection_id) {
  try {
    SQLite::Statement q(conn,
                        "SELECT id FROM face_embeddings WHERE subject_id = ?1 AND "
                        "source_image_path = ?2 ORDER BY id LIMIT 1");
    q.bind(1, subject_id);
    q.bind(2, alternate_path(detection_id));
    if (q.executeStep()) return q.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    logger()->warn("looking up the alternate of detection {} failed: {}", detection_id,
                   full_message(e));
  }
  return std::nullopt;
}

void confirm_face(db::DbPool& pool, AppState& app, std::int64_t detection_id) {
  {
    // The inner scope ends the writer hold and the transaction before the colour sample, whose
    // read takes the writer itself, and before the embed.
    auto w = pool.writer();
    db::DeferredTransaction tx(*w);
    const DetectionRef d = read_detection(*w, detection_id);
    if (!d.subject_id) throw Error("detection has no candidate match");
    mark_reviewed(*w, detection_id, "confirmed", std::nullopt);
    credit_subject(*w, d.photo_id, *d.subject_id);
    tx.commit();
  }
  // The sample runs before the embed and cannot fail the confirm, which is already committed by
  // this point.
  store_confirmed_color_sample(pool, app, detection_id);
  jobs::embed_on_confirm(pool, app, detection_id);
}

// Marks the face 'rejected' but keeps matched_subject_id. It withdraws that subject's automatic
// credits unless another approved face shows the subject, and removes any alternate made from the
// face.
void reject_face(db::DbPool& pool, std::int64_t detection_id) {
  auto w = pool.writer();
  db::DeferredTransaction tx(*w);
  const DetectionRef d = read_detection(*w, detection_id);
  {
    SQLite::Statement q(*w, "UPDATE face_detections SET match_source = 'rejected' WHERE id = ?1");
    q.bind(1, detection_id);
    q.exec();
  }
  if (d.subject_id) {
    drop_credit_unless_shown(*w, d.photo_id, *d.subject_id, detection_id, AutoCredits::kOwnAndAws);
  }
  const int removed = drop_alternates(*w, detection_id);
  tx.commit();
  // This logs only after the commit and only when rows were removed, so rejecting a face that was
  // never promoted logs nothing.
  if (removed > 0) {
    logger()->info("reject: removed {} alternate embedding(s) for detection {}", removed,
                   detection_id);
  }
}

// The old subject comes from the row read before the update, so its credit is dropped before
// mark_reviewed moves the face. Reassigning to the same subject still ends with an 'auto_approved'
// credit, unless a manual one exists.
void reassign_face(db::DbPool& pool, AppState& app, std::int64_t detection_id,
                   std::int64_t subject_id) {
  int removed = 0;
  {
    auto w = pool.writer();
    db::DeferredTransaction tx(*w);
    const DetectionRef d = read_detection(*w, detection_id);
    if (d.subject_id) {
      drop_credit_unless_shown(*w, d.photo_id, *d.subject_id, detection_id, AutoCredits::kOwn);
    }
    mark_reviewed(*w, detection_id, "reassigned", subject_id);
    credit_subject(*w, d.photo_id, subject_id);
    // The face's alternate is removed from whichever subject held it; it is not carried over to
    // the new subject.
    removed = drop_alternates(*w, detection_id);
    tx.commit();
  }
  if (removed > 0) {
    logger()->info("reassign: removed {} stale alternate(s) for detection {}", removed,
                   detection_id);
  }
  jobs::embed_on_confirm(pool, app, detection_id);
}

std::int64_t promote_face_as_reference(db::DbPool& pool, const AppState& app,
                                       std::int64_t detection_id, bool auto_evict) {
  const std::string model_version = current_model_version(app);
  auto w = pool.writer();
  db::DeferredTransaction tx(*w);
  const DetectionRef d = read_detection(*w, detection_id, /*with_embedding=*/true);
  if (!d.subject_id) throw Error(fmt::format("detection {} has no matched subject", detection_id));
  const std::int64_t subject_id = *d.subject_id;

  std::int64_t embedding_id = 0;
  // A face that was already promoted returns its row without a commit; nothing has been written on
  // that path.
  if (const auto existing = find_alternate(*w, subject_id, detection_id)) {
    embedding_id = *existing;
  } else {
    std::optional<std::int64_t> evicted;
    // Only 'alternate:' rows are counted, never headshot references, so a subject holding
    // REFERENCE_CAP alternates is already full.
    if (count_alternates(*w, subject_id) >= face::REFERENCE_CAP) {
      if (!auto_evict) throw Error(std::string(face::AT_REFERENCE_CAP));
      evicted = evict_weakest_alternate(*w, subject_id);
    }
    // A refusal here rolls the eviction back with the rest.
    if (const auto reason =
            face::check_reference_candidate(*w, subject_id, model_version, d.embedding)) {
      throw Error(*reason);
    }
    // quality_score is stored as NULL, so when evict_weakest_alternate chooses, this alternate
    // sorts after every scored one.
    SQLite::Statement ins(*w,
                          "INSERT INTO face_embeddings (subject_id, embedding, source_image_path, "
                          "quality_score, model_version) VALUES (?1, ?2, ?3, NULL, ?4)");
    ins.bind(1, subject_id);
    ins.bind(2, d.embedding.data(), static_cast<int>(d.embedding.size()));
    ins.bind(3, alternate_path(detection_id));
    ins.bind(4, model_version);
    ins.exec();
    // The id is read before the commit, on the same connection that ran the insert.
    embedding_id = w->getLastInsertRowid();
    tx.commit();
    // The eviction is logged only after the commit, so the log never reports an eviction that a
    // refusal rolled back.
    if (evicted) {
      logger()->info("evicted alternate reference embedding {} for subject {} to free a slot",
                     *evicted, subject_id);
    }
  }
  logger()->info("promoted detection {} as alternate reference embedding {}", detection_id,
                 embedding_id);
  return embedding_id;
}

}  // namespace tessary::processing
