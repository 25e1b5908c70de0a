// A subject's reference faces (`face_embeddings`) as the maintenance screens see them:
// listed newest first, each alternate reference with the job photo and face box it was
// taken from, counted, and deleted one by one.
//
// Alternate reference: a row whose source_image_path is "alternate:detection_id=" followed
// by the id of a `face_detections` row, read strictly (an optional sign, digits, nothing
// else, within int64). Any other source, null included, is an ordinary reference.
//
// Every operation runs on the connection the caller holds and throws the database's own
// error; the listing reads its rows and their detections under that one hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::jobs {

inline constexpr std::string_view kAlternatePrefix = "alternate:detection_id=";

// The detection id of an alternate reference's source; nullopt for an ordinary one.
std::optional<std::int64_t> alternate_detection_id(const std::optional<std::string>& source);

struct SubjectEmbeddingEntry {
  std::int64_t id = 0;
  std::int64_t subject_id = 0;
  std::optional<std::string> source_image_path;
  std::optional<double> quality_score;
  std::string created_at;
  std::optional<std::int64_t> detection_id;
  // Set together, from the detection and its photo, only when that detection can be read.
  std::optional<std::string> photo_path;
  std::optional<double> bbox_x, bbox_y, bbox_w, bbox_h;
};

// Newest `created_at` first; an unknown subject has none. The lookup of an alternate
// reference's detection never fails the listing: a deleted or unreadable detection leaves
// the photo and box null.
std::vector<SubjectEmbeddingEntry> list_subject_embeddings(SQLite::Database& conn,
                                                           std::int64_t subject_id);

// An unknown id is no error.
void delete_subject_embedding(SQLite::Database& conn, std::int64_t embedding_id);

// (subject id, number of references) for every subject that has one, in the order the
// grouping yields them.
std::vector<std::pair<std::int64_t, std::int64_t>> subject_embedding_counts(SQLite::Database& conn);

std::int64_t subject_embedding_count(SQLite::Database& conn, std::int64_t subject_id);

ipc::Json to_json(const SubjectEmbeddingEntry& e);

}  // namespace tessary::jobs
