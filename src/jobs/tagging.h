// Subjects set on job photos by hand: a photo's `photo_subjects` rows replaced as a whole by
// 'manual' rows, its status moved to 'matched' (or 'pending' when no subject is left) so the
// next embed job stamps it again; and the two lists, a photo's subjects and the photos of
// one subject across all jobs.
//
// Every operation takes a connection the caller holds (the writer of DbPool) for its whole
// work and throws the database's own error unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::jobs {

struct PhotoSubjectRow {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::int64_t subject_id = 0;
  std::optional<double> confidence;
  std::string source;
  std::string subject_external_id;
  std::string subject_display_name;
};

struct SubjectArchiveRow {
  std::int64_t photo_id = 0;
  std::int64_t job_id = 0;
  std::string file_path;
  std::string status;
  std::optional<std::string> processed_at;
  std::string job_name;
  std::string job_external_id;
};

// Makes `subject_ids` the photo's whole subject set (source 'manual', no confidence) in one
// transaction: on any failure (an unknown subject or photo, a subject listed twice) the
// photo keeps the rows it had.
void replace_photo_subjects(SQLite::Database& conn, std::int64_t photo_id,
                            const std::vector<std::int64_t>& subject_ids);

// The replace, then the status ('matched', or 'pending' for an empty list) with error
// message and stamped values cleared. A failing status update leaves the new subjects.
void set_photo_subjects(SQLite::Database& conn, std::int64_t photo_id,
                        const std::vector<std::int64_t>& subject_ids);

// set_photo_subjects for each photo in order; the first failure ends the loop, and the
// photos before it keep their change.
void set_photo_subjects_bulk(SQLite::Database& conn, const std::vector<std::int64_t>& photo_ids,
                             const std::vector<std::int64_t>& subject_ids);

// By display name without regard to ASCII case.
std::vector<PhotoSubjectRow> list_photo_subjects(SQLite::Database& conn, std::int64_t photo_id);

// Every job photo the subject is in: newest shoot first (undated jobs last), then by path.
std::vector<SubjectArchiveRow> archive_for_subject(SQLite::Database& conn, std::int64_t subject_id);

ipc::Json to_json(const PhotoSubjectRow& r);
ipc::Json to_json(const SubjectArchiveRow& r);

}  // namespace tessary::jobs
