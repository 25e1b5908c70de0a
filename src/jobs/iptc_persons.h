// Person names already written in a job's photos (XMP PersonInImage), kept per photo in
// `photo_iptc_persons` with the subject of the job's organization whose display name is
// exactly that name. A photo is read once: rows are never changed afterwards, and only a
// photo with no stored name is read again by a later ingest.
//
// Operations take the database pool and hold its writer for one step at a time, never
// while the photos are read; database failures are the database's own errors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

struct IptcIngestResult {
  std::int64_t job_id = 0;
  std::int64_t photos_scanned = 0;
  std::int64_t names_extracted = 0;
  std::int64_t names_resolved = 0;
  std::int64_t names_unresolved = 0;
};

struct PhotoIptcPerson {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string iptc_name;
  std::optional<std::int64_t> resolved_subject_id;
  std::optional<std::string> resolved_display_name;
  std::optional<std::string> resolved_external_id;
  std::string created_at;
};

// The names of each photo, one list per path in the order given (the ExifTool read;
// it locates ExifTool itself and may throw).
using ReadPersonNames =
    std::function<std::vector<std::vector<std::string>>(const std::vector<std::string>& paths)>;

// Reads the names of the job's photos that have none stored, resolves them (the job's
// assigned subjects first, then the rest of its organization; exact, case-sensitive
// equality of the whole name) and stores them in one transaction; nothing is stored when
// the read or any insert fails. With no photo to read it returns zeros at once, without
// reading anything else (an unknown job included).
IptcIngestResult ingest_iptc_persons(db::DbPool& pool, std::int64_t job_id,
                                     const ReadPersonNames& read_names);

// A photo's names without regard to ASCII case; empty for an unknown photo.
std::vector<PhotoIptcPerson> photo_iptc_persons(SQLite::Database& conn, std::int64_t photo_id);

ipc::Json to_json(const IptcIngestResult& r);
ipc::Json to_json(const PhotoIptcPerson& p);

}  // namespace tessary::jobs
