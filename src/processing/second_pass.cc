/*
 * Finds OCR-only face detections of a job where one photo has two or more rows with the same
 * jersey number, and tries to settle each such group by shirt colour. run_second_pass loads the
 * learned kit clusters for the run's categories and reads the groups through read_groups. It
 * decodes each photo's pipeline preview once for its consecutive groups, samples the first row's
 * box and hands the group's subjects to the colour picker. When the picker names a subject,
 * delete_rows removes the group's other rows in one transaction. pick_log_line turns each decision
 * into one log line.
 */
#include "processing/second_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state.h"
#include "catalog/browse_cache.h"
#include "catalog/rgb_pixels.h"
#include "core/error.h"
#include "core/log.h"
#include "db/columns.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "face/color.h"

namespace tessary::processing {
namespace {

// The inner query counts OCR-only numbered rows per (photo, number) whether or not they have a
// subject, while the outer one returns only rows with a matched subject. So a pair where one row
// lacks a subject reaches read_groups as a group of one. The ORDER BY keeps each group's rows
// adjacent, which read_groups depends on.
constexpr const char* kGroupQuery =
    "SELECT fd.id, fd.photo_id, fd.ocr_number, fd.bbox_x, fd.bbox_y, fd.bbox_w, fd.bbox_h, "
    "fd.matched_subject_id, jp.file_path FROM face_detections fd JOIN job_photos jp ON jp.id = "
    "fd.photo_id WHERE jp.job_id = ?1 AND fd.match_source = 'ocr_only' AND fd.ocr_number IS NOT "
    "NULL AND fd.matched_subject_id IS NOT NULL AND (fd.photo_id, fd.ocr_number) IN ( SELECT "
    "fd2.photo_id, fd2.ocr_number FROM face_detections fd2 JOIN job_photos jp2 ON jp2.id = "
    "fd2.photo_id WHERE jp2.job_id = ?1 AND fd2.match_source = 'ocr_only' AND fd2.ocr_number IS "
    "NOT NULL GROUP BY fd2.photo_id, fd2.ocr_number HAVING COUNT(*) >= 2 ) ORDER BY "
    "fd.photo_id, fd.ocr_number, fd.id";

// Looked up on the first call and shared by every later one; a function-local static is
// initialised once, thread-safely.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::target(kDetectLogTarget);
  return l;
}

// One kGroupQuery row; x, y, w, h are the detection's bbox columns, passed unchanged to
// sample_region and sample_dominant_color.
struct GroupRow {
  std::int64_t detection_id = 0;
  std::int64_t photo_id = 0;
  std::string number;
  double x = 0, y = 0, w = 0, h = 0;
  std::int64_t subject_id = 0;
  std::string file_path;
};

// Rows of one photo sharing one number, in query order.
struct Group {
  std::vector<GroupRow> rows;
  // Needs at least one row; read_groups only creates a group together with the row that starts it.
  const GroupRow& first() const { return rows.front(); }
};

// Walks the ordered result once and opens a new group whenever photo_id or number differs from the
// current group's first row. Rows (p1,'7'), (p1,'7'), (p1,'9'), (p2,'7') give groups of two, one
// and one rows. An unordered result would split one group into several.
std::vector<Group> read_groups(SQLite::Database& conn, std::int64_t job_id) {
  SQLite::Statement q(conn, kGroupQuery);
  q.bind(1, job_id);
  std::vector<Group> groups;
  while (q.executeStep()) {
    GroupRow row;
    row.detection_id = db::column_i64(q, 0);
    row.photo_id = db::column_i64(q, 1);
    row.number = db::column_text(q, 2);
    row.x = q.getColumn(3).getDouble();
    row.y = q.getColumn(4).getDouble();
    row.w = q.getColumn(5).getDouble();
    row.h = q.getColumn(6).getDouble();
    row.subject_id = db::column_i64(q, 7);
    row.file_path = db::column_text(q, 8);
    if (groups.empty() || groups.back().first().photo_id != row.photo_id ||
        groups.back().first().number != row.number) {
      groups.emplace_back();
    }
    groups.back().rows.push_back(std::move(row));
  }
  return groups;
}

// "[1, 2, 3]"
std::string id_list(std::span<const std::int64_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// "sampled=#rrggbb sid=1/cat=2 d=40 | sid=3/cat=4 d=90 | no-clusters=[5]"
std::string report_text(const face::ColorPick& pick) {
  std::vector<std::string> parts;
  for (const auto& s : pick.scored) {
    parts.push_back(fmt::format("sid={}/cat={} d={:.0f}", s.subject_id, s.category_id, s.score));
  }
  if (!pick.no_clusters.empty()) parts.push_back("no-clusters=" + id_list(pick.no_clusters));
  // With no sample the field stays empty, giving "sampled= " followed by the scores.
  const std::string sampled = pick.sampled ? face::color_hex(*pick.sampled) : std::string();
  return fmt::format("sampled={} {}", sampled, fmt::join(parts, " | "));
}

// The decoded pipeline preview of one photo, or the reason it could not be decoded.
struct DecodedPhoto {
  std::int64_t photo_id = 0;
  std::string path;
  // The decoded pixels, or the full message of the decode error; callers tell them apart with
  // get_if.
  std::variant<catalog::RgbPixels, std::string> pixels;
};

// The preview path is resolved first, then decoded; an exception from decoding is stored as text,
// so one bad photo skips its groups instead of ending the pass.
DecodedPhoto decode_photo(const AppState& app, const GroupRow& row) {
  DecodedPhoto out;
  out.photo_id = row.photo_id;
  out.path = catalog::preview_path_for_pipeline(app, row.file_path);
  try {
    out.pixels = catalog::decode_rgb_pixels(out.path);
  } catch (const std::exception& e) {
    out.pixels = full_message(e);
  }
  return out;
}

// Deletes the rows of `ids` in one transaction; the error text when it failed.
std::optional<std::string> delete_rows(db::DbPool& pool, const std::vector<std::int64_t>& ids) {
  // The writer handle lives only for this call, so each group's delete takes it afresh.
  auto writer = pool.writer();
  try {
    // Every id of the group is deleted under one transaction; when any delete throws, commit is
    // not reached and the error text is returned.
    db::DeferredTransaction tx(*writer);
    SQLite::Statement q(*writer, "DELETE FROM face_detections WHERE id = ?1");
    for (const std::int64_t id : ids) {
      q.bind(1, id);
      q.exec();
      // reset lets the prepared statement be rebound and run again for the next id.
      q.reset();
    }
    tx.commit();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

// Each rejecting rule returns its own no-pick line; the three accepting rules fall through to the
// PICK line. winner is 0 when the picker named none, so such a line prints "sid 0".
std::string pick_log_line(const face::ColorPick& pick, double x, double y,
                          std::span<const std::int64_t> candidates) {
  using face::PickRule;
  const std::int64_t winner = pick.winner.value_or(0);
  switch (pick.rule) {
    // Only this line lists the candidate subjects, as there are no scores to report without a
    // sample.
    case PickRule::kNoSample:
      return fmt::format(
          "ocr only color [no-pick]: jersey at ({:.2f},{:.2f}) sids={} — sample_dominant_color "
          "returned None (tiny/all-skin crop)",
          x, y, id_list(candidates));
    case PickRule::kNoClusters:
      return fmt::format(
          "ocr only color [no-pick]: jersey at ({:.2f},{:.2f}) — no candidate has learned "
          "clusters · {}",
          x, y, report_text(pick));
    case PickRule::kOnlyOneHasClusters:
      return fmt::format(
          "ocr only color [no-pick]: jersey at ({:.2f},{:.2f}) winner=sid {} d={:.0f} — only one "
          "candidate has clusters · {}",
          x, y, winner, pick.best, report_text(pick));
    case PickRule::kWinnerTooFar:
      return fmt::format(
          "ocr only color [no-pick]: jersey at ({:.2f},{:.2f}) winner=sid {} d={:.0f} > "
          "PICK_WINNER_MAX={:.0f} — winner too far from sampled color · {}",
          x, y, winner, pick.best, face::kPickWinnerMax, report_text(pick));
    // The line shows both comparisons, the ratio and the margin each below its threshold.
    case PickRule::kRatioAndMarginTooSmall:
      return fmt::format(
          "ocr only color [no-pick]: jersey at ({:.2f},{:.2f}) ratio={:.2f}<{:.2f} AND "
          "margin={:.0f}<{:.0f} (winner d={:.0f}, runner d={:.0f}) · {}",
          x, y, pick.ratio(), face::kPickRatio, pick.margin(), face::kPickMargin, pick.best,
          pick.second, report_text(pick));
    // Accepting rules leave the switch and share the PICK line below.
    case PickRule::kExactMatch:
    case PickRule::kMargin:
    case PickRule::kRatio:
      break;
  }
  // An exact match beside an exact runner-up divides zero by zero; the sign of that NaN is
  // the processor's, so it is printed without one.
  const float ratio =
      std::isnan(pick.ratio()) ? std::numeric_limits<float>::quiet_NaN() : pick.ratio();
  return fmt::format(
      "ocr only color [PICK]: jersey at ({:.2f},{:.2f}) → subject {} (winner d={:.0f}, runner "
      "d={:.0f}, ratio={:.2f}, margin={:.0f}) · {}",
      x, y, pick.subject_id.value_or(winner), pick.best, pick.second, ratio, pick.margin(),
      report_text(pick));
}

SecondPassSummary run_second_pass(const AppState& app, db::DbPool& pool, std::int64_t job_id,
                                  const face::CategoryMap& categories) {
  SecondPassSummary summary;
  // Distinct category ids of the run's subjects, deduplicated and sorted by the set; subjects
  // {1→4, 2→4, 3→2} give [2, 4].
  const std::set<std::int64_t> category_set = [&] {
    std::set<std::int64_t> ids;
    for (const auto& [subject, category] : categories) ids.insert(category);
    return ids;
  }();
  const std::vector<std::int64_t> category_ids(category_set.begin(), category_set.end());
  // The writer is held only while the clusters load and is released before the groups are read.
  const face::KitClusterMap clusters = [&] {
    auto writer = pool.writer();
    return face::load_kit_clusters(*writer, category_ids);
  }();
  // With no clusters at all the pass ends early and both counts stay zero.
  if (clusters.empty()) {
    logger()->info("detect_job {}: second-pass skipped — no learned clusters", job_id);
    return summary;
  }
  const std::vector<Group> groups = [&] {
    auto writer = pool.writer();
    return read_groups(*writer, job_id);
  }();
  if (groups.empty()) {
    logger()->info("detect_job {}: second-pass — no ambiguous OCR-only groups to revisit", job_id);
    return summary;
  }
  // Counts every group read, including those later skipped for a failed decode, an empty sample
  // region, no pick or a failed delete.
  summary.groups = groups.size();

  std::optional<DecodedPhoto> photo;  // kept for the next group of the same photo
  for (const Group& group : groups) {
    const GroupRow& first = group.first();
    // Groups arrive ordered by photo, so one decode serves all consecutive groups of a photo.
    // reset frees the old pixels before the next decode, so two images are never held at once.
    if (!photo || photo->photo_id != first.photo_id) {
      photo.reset();
      photo = decode_photo(app, first);
    }
    // A failed decode is kept as well, so each further group of that photo is skipped with its own
    // warning and no retry.
    if (const auto* error = std::get_if<std::string>(&photo->pixels)) {
      logger()->warn("second-pass: decode failed for photo {} ({}) — skipping group: {}",
                     first.photo_id, photo->path, *error);
      continue;
    }
    const face::RgbImageView image = std::get<catalog::RgbPixels>(photo->pixels).view();
    // Only the first row's box is sampled, for the whole group. An empty region skips the group
    // without a log line.
    if (face::sample_region(image.width, image.height, first.x, first.y, first.w, first.h)
            .empty()) {
      continue;
    }
    // An absent sample is passed on as it is; the picker decides what it means.
    const std::optional<face::Rgb> sampled =
        face::sample_dominant_color(image, first.x, first.y, first.w, first.h);

    // Candidates keep query order, which is detection id order, and repeat a subject when two rows
    // matched the same one.
    std::vector<std::int64_t> candidates;
    for (const GroupRow& row : group.rows) candidates.push_back(row.subject_id);
    const face::ColorPick pick =
        face::pick_by_sampled_color(sampled, candidates, categories, clusters);
    logger()->info("{}", pick_log_line(pick, first.x, first.y, candidates));
    // No pick leaves every row of the group in place.
    if (!pick.subject_id) continue;

    const std::int64_t keep = *pick.subject_id;
    // Every row whose subject differs from the kept one is deleted, and all rows sharing the kept
    // subject stay. Rows for subjects 5, 8, 5 with keep 5 delete only the 8, and the log reads
    // "collapsed 2 of 3", the first count being the rows kept.
    std::vector<std::int64_t> doomed;
    for (const GroupRow& row : group.rows) {
      if (row.subject_id != keep) doomed.push_back(row.detection_id);
    }
    // When every row already has the kept subject nothing is deleted and the group is not counted
    // as collapsed.
    if (doomed.empty()) continue;
    // A failed delete is logged and the group is not counted; later groups go on.
    if (auto error = delete_rows(pool, doomed)) {
      logger()->warn("second-pass: delete failed for photo {} jersey #{}: {}", first.photo_id,
                     first.number, *error);
      continue;
    }
    logger()->info("second-pass: photo {} jersey #{} → subject {} (collapsed {} of {} candidates)",
                   first.photo_id, first.number, keep, group.rows.size() - doomed.size(),
                   group.rows.size());
    ++summary.collapsed;
  }
  logger()->info("detect_job {}: second-pass — collapsed {} of {} ambiguous OCR-only groups",
                 job_id, summary.collapsed, summary.groups);
  return summary;
}

}  // namespace tessary::processing
