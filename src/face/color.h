// Kit colour samples and the learned kit clusters built from them.
//
// A sample is the shirt colour measured below a face that was credited to a subject with
// confidence, stored for the subject's category (team) in `category_color_samples`: by the
// detection run for faces it approved itself (source 'auto_approved', no detection), and by
// the confirm review action (source 'confirmed', with the confirmed detection). Samples are
// never updated; they go with their category, and outlive their detection.
//
// The clusters are not stored: `load_kit_clusters` computes them from the samples of the last
// 365 days each time it is called, so a sample stored during a run already counts when the
// run loads them again. The colour statistic and the colour distance are the picker's
// (face/color_choice.h), so measuring and comparing agree everywhere.
//
// Database operations run on a connection the caller holds (the writer of DbPool), except
// `insert_confirmed_sample`, which takes the writer itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "face/color_choice.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::face {

inline constexpr std::string_view kSourceAutoApproved = "auto_approved";
inline constexpr std::string_view kSourceConfirmed = "confirmed";

// Largest number of category ids bound in one cluster query; SQLite refuses statements
// with more variables than its limit, so longer lists are read in chunks of this size.
inline constexpr std::size_t kClusterQueryChunk = 500;

// Stores one sample (`detection_id` none: NULL). Returns the database's error text, or none
// when the row was stored; a failure is for the caller to log.
[[nodiscard]] std::optional<std::string> insert_color_sample(
    SQLite::Database& conn, std::int64_t category_id, std::int64_t color_rgb,
    std::optional<std::int64_t> detection_id, std::string_view source);

// Takes the writer for one insert of a 'confirmed' sample of `detection_id`; returns like
// `insert_color_sample`.
[[nodiscard]] std::optional<std::string> insert_confirmed_sample(db::DbPool& pool,
                                                                 std::int64_t category_id,
                                                                 std::int64_t color_rgb,
                                                                 std::int64_t detection_id);

// The learned kit clusters of the given categories (any order; repeats allowed): at most four
// per category, the most samples first; a category without usable samples has no entry. An
// empty list runs no query. Throws the database's error (SQLite::Exception).
KitClusterMap load_kit_clusters(SQLite::Database& conn, std::span<const std::int64_t> category_ids);

// Steps a prepared (and bound) statement and returns (column 0 as a 64-bit integer, column 1
// as text) of each row in row order. The first failure, stepping or reading (a column 1
// that is NULL or not text included), ends the collection and is thrown.
std::vector<std::pair<std::int64_t, std::string>> collect_pair_rows(SQLite::Statement& q);

}  // namespace tessary::face
