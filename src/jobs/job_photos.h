// Job photos: one row of `job_photos` per photo file of a job, with the file's fingerprint
// taken when it was added and its processing status. Rows are keyed in practice by job and
// path text; the scans keep that pair unique by looking a path up before inserting it.
//
// Every operation takes a connection the caller holds (the writer of DbPool) and throws the
// database's own error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ipc/payload.h"

namespace tessary::jobs {

// Status words in use: pending (the column default), matched, error, embedded; unmatched
// and skipped are counted but written by nothing.
struct JobPhoto {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::string file_path;
  std::optional<std::string> file_hash;
  std::optional<std::int64_t> detected_subject_id;
  std::optional<double> match_confidence;
  std::optional<std::string> stamped_values;  // JSON text, handed on as stored
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::string> processed_at;
  bool ocr_miss_visible_jersey = false;
  bool excluded_from_calibration = false;
};

struct StatusCounts {
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::int64_t matched = 0;
  std::int64_t embedded = 0;
  std::int64_t unmatched = 0;
  std::int64_t error = 0;
  std::int64_t skipped = 0;
};

// One reference-face row: embedding id, subject id and the stored bytes, undecoded.
struct EmbeddingRow {
  std::int64_t id = 0;
  std::int64_t subject_id = 0;
  std::vector<std::uint8_t> embedding;
};

std::optional<JobPhoto> get_job_photo(SQLite::Database& conn, std::int64_t id);
// Exact text comparison of the path.
std::optional<JobPhoto> find_job_photo(SQLite::Database& conn, std::int64_t job_id,
                                       const std::string& path);
// Inserts a pending row and reads it back ("photo not found after insert" when it is gone).
JobPhoto insert_job_photo(SQLite::Database& conn, std::int64_t job_id, const std::string& path,
                          const std::string& fingerprint);

// A job's photos in byte order of their path text; an unknown job has none.
std::vector<JobPhoto> list_job_photos(SQLite::Database& conn, std::int64_t job_id);

// A status outside the six words counts only in `total`.
StatusCounts status_counts(SQLite::Database& conn, std::int64_t job_id);

// Writes status, error message and stamped values together (an absent value clears its
// column) and stamps processed_at. An unknown id changes nothing and is no error.
void update_job_photo_status(SQLite::Database& conn, std::int64_t photo_id,
                             const std::string& status,
                             const std::optional<std::string>& error_message,
                             const std::optional<std::string>& stamped_values);

// The current row of a query whose first three columns are an embedding id, a subject id
// and an embedding blob. An embedding that is not a blob (NULL, text, a number) throws the
// database layer's conversion error, which ends the caller's read as a whole.
EmbeddingRow map_embedding_row(const SQLite::Statement& q);

ipc::Json to_json(const JobPhoto& p);
ipc::Json to_json(const StatusCounts& c);

}  // namespace tessary::jobs
