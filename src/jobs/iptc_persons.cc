/*
 * Stores person names read from photo files against a job's photos. Ingest runs in steps: find the
 * photos with no stored name, build a name-to-subject map, hand the paths to the caller's reader
 * with no writer held, then insert one row per returned name inside one transaction. The photo
 * query runs first, so a job with nothing to read returns before the job itself is looked up.
 * photo_iptc_persons reads the rows back, joined to the subjects table.
 */
#include "jobs/iptc_persons.h"

#include <unordered_map>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/columns.h"
#include "db/no_rows.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "people/json_fields.h"

namespace tessary::jobs {
namespace {

struct ScanPhoto {
  std::int64_t id = 0;
  std::string file_path;
};

std::vector<ScanPhoto> photos_without_names(SQLite::Database& conn, std::int64_t job_id) {
  // NOT EXISTS keeps only photos with no row at all; ORDER BY id fixes the order that the paths
  // and the reader's lists are matched by.
  SQLite::Statement q(conn,
                      "SELECT jp.id, jp.file_path FROM job_photos jp WHERE jp.job_id = ?1 AND NOT "
                      "EXISTS ( SELECT 1 FROM photo_iptc_persons pip WHERE pip.photo_id = jp.id ) "
                      "ORDER BY jp.id");
  q.bind(1, job_id);
  std::vector<ScanPhoto> out;
  while (q.executeStep()) out.push_back({db::column_i64(q, 0), db::column_text(q, 1)});
  return out;
}

using NameMap = std::unordered_map<std::string, std::int64_t>;

// Display name to subject: the job's assigned subjects (a later row replaces an earlier
// one of the same name), then the organization's other subjects where the name is free.
NameMap subject_names(SQLite::Database& conn, std::int64_t job_id) {
  std::int64_t organization_id = 0;
  {
    SQLite::Statement q(conn, "SELECT organization_id FROM jobs WHERE id = ?1");
    q.bind(1, job_id);
    // Reached only when photos were found, so an unknown job with no photos returns zeros instead
    // of this error.
    if (!q.executeStep()) throw Error(std::string(db::kNoRows));
    organization_id = db::column_i64(q, 0);
  }
  NameMap names;
  {
    SQLite::Statement q(conn,
                        "SELECT s.display_name, s.id FROM subjects s JOIN job_assignments ja ON "
                        "ja.subject_id = s.id WHERE ja.job_id = ?1");
    q.bind(1, job_id);
    while (q.executeStep()) names[db::column_text(q, 0)] = db::column_i64(q, 1);
  }
  {
    SQLite::Statement q(conn, "SELECT display_name, id FROM subjects WHERE organization_id = ?1");
    q.bind(1, organization_id);
    while (q.executeStep()) names.try_emplace(db::column_text(q, 0), db::column_i64(q, 1));
  }
  return names;
}

}  // namespace

IptcIngestResult ingest_iptc_persons(db::DbPool& pool, std::int64_t job_id,
                                     const ReadPersonNames& read_names) {
  IptcIngestResult result;
  result.job_id = job_id;
  std::vector<ScanPhoto> photos;
  {
    auto w = pool.writer();
    photos = photos_without_names(*w, job_id);
  }
  if (photos.empty()) return result;
  NameMap names;
  {
    auto w = pool.writer();
    names = subject_names(*w, job_id);
  }

  std::vector<std::string> paths;
  paths.reserve(photos.size());
  for (const auto& p : photos) paths.push_back(p.file_path);
  const auto found = read_names(paths);
  // Checked before the transaction begins, so a reader that drops or adds a list stores nothing
  // and cannot misalign names with photo ids.
  if (found.size() != photos.size()) {
    throw Error("person read returned a different number of photos than it was given");
  }

  auto w = pool.writer();
  db::DeferredTransaction tx(*w);
  SQLite::Statement insert(*w,
                           "INSERT OR IGNORE INTO photo_iptc_persons (photo_id, iptc_name, "
                           "resolved_subject_id) VALUES (?1, ?2, ?3)");
  for (size_t i = 0; i < photos.size(); ++i) {
    for (const auto& name : found[i]) {
      ++result.names_extracted;
      std::optional<std::int64_t> subject;
      if (auto it = names.find(name); it != names.end()) subject = it->second;
      // e.g. a photo with names {"A","B"} where only "A" is in the map adds 2 extracted, 1
      // resolved, 1 unresolved.
      ++(subject ? result.names_resolved : result.names_unresolved);
      // Reset before rebinding lets one prepared statement serve every row.
      insert.reset();
      insert.bind(1, photos[i].id);
      insert.bind(2, name);
      // An unresolved name is stored with a NULL subject.
      db::bind_opt(insert, 3, subject);
      insert.exec();
    }
  }
  tx.commit();
  // Counts every photo handed to the reader, including those for which it returned no names.
  result.photos_scanned = static_cast<std::int64_t>(photos.size());
  return result;
}

std::vector<PhotoIptcPerson> photo_iptc_persons(SQLite::Database& conn, std::int64_t photo_id) {
  SQLite::Statement q(conn,
                      "SELECT pip.id, pip.photo_id, pip.iptc_name, pip.resolved_subject_id, "
                      "s.display_name, s.external_id, pip.created_at FROM photo_iptc_persons pip "
                      "LEFT JOIN subjects s ON s.id = pip.resolved_subject_id WHERE pip.photo_id "
                      "= ?1 ORDER BY pip.iptc_name COLLATE NOCASE");
  q.bind(1, photo_id);
  std::vector<PhotoIptcPerson> out;
  while (q.executeStep()) {
    PhotoIptcPerson p;
    p.id = db::column_i64(q, 0);
    p.photo_id = db::column_i64(q, 1);
    p.iptc_name = db::column_text(q, 2);
    p.resolved_subject_id = db::column_opt_i64(q, 3);
    // The LEFT JOIN gives NULL name and external id when the name is unresolved or its subject row
    // no longer exists.
    p.resolved_display_name = db::column_opt_text(q, 4);
    p.resolved_external_id = db::column_opt_text(q, 5);
    p.created_at = db::column_text(q, 6);
    out.push_back(std::move(p));
  }
  return out;
}

using people::or_null;

ipc::Json to_json(const IptcIngestResult& r) {
  return ipc::Json{{"job_id", r.job_id},
                   {"photos_scanned", r.photos_scanned},
                   {"names_extracted", r.names_extracted},
                   {"names_resolved", r.names_resolved},
                   {"names_unresolved", r.names_unresolved}};
}

ipc::Json to_json(const PhotoIptcPerson& p) {
  return ipc::Json{{"id", p.id},
                   {"photo_id", p.photo_id},
                   {"iptc_name", p.iptc_name},
                   {"resolved_subject_id", or_null(p.resolved_subject_id)},
                   {"resolved_display_name", or_null(p.resolved_display_name)},
                   {"resolved_external_id", or_null(p.resolved_external_id)},
                   {"created_at", p.created_at}};
}

}  // namespace tessary::jobs
