/*
 * Keeps star ratings and colour labels of photo files in the photo_ratings table and moves them
 * between that table and the photos' XMP. Batch setters reuse one prepared statement per kind
 * inside a deferred transaction. Setting a value upserts the row and keeps the other column.
 * Clearing one checks the other column to choose between updating and deleting the row. XMP writes
 * go through exif::xmp_write_args with per-file failures logged, and an import reads tags in
 * chunks and converts them with imported_rating and imported_label for store_imported.
 */
#include "jobs/ratings.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/columns.h"
#include "db/transaction.h"
#include "exif/read.h"
#include "exif/write.h"

namespace tessary::jobs {
namespace {

// Used by clearing and importing whenever a row would carry neither rating nor label.
constexpr const char* kDeleteRow = "DELETE FROM photo_ratings WHERE file_path = ?1";

// Created on first use and shared by every warning in this file.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::processing");
  return l;
}

// A stored value outside the int32 range throws instead of wrapping, so one such row fails the
// whole read.
std::int32_t column_rating(const SQLite::Statement& q, int index) {
  const std::int64_t v = db::column_i64(q, index);
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    throw Error(fmt::format("Integral value out of range at index {}: {}", index, v));
  }
  return static_cast<std::int32_t>(v);
}

// One placeholder per path, comma-separated: 3 gives "?,?,?".
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

void log_failures(const std::vector<exif::FileWriteResult>& results) {
  for (const auto& r : results) {
    // Only failed results are logged; a failure without a reason logs an empty one.
    if (!r.ok) logger()->warn("XMP sync failed for {}: {}", r.file_path, r.error.value_or(""));
  }
}

// Returns a copy of the tag's text, or none when ExifTool gave no value for it.
std::optional<std::string> tag_value(const exif::TagValues& values, std::string_view tag) {
  auto it = values.tags.find(std::string(tag));
  if (it == values.tags.end()) return std::nullopt;
  return it->second;
}

// Runs `sql` for every path (?1), with the value `bind` adds.
template <class Bind>
void upsert_each(SQLite::Database& conn, const std::vector<std::string>& paths, const char* sql,
                 Bind bind) {
  // Prepared once, then reset before each bind so it can run again for the next path; `bind` fills
  // ?2 after the path.
  SQLite::Statement st(conn, sql);
  for (const auto& path : paths) {
    st.reset();
    st.bind(1, path);
    bind(st);
    st.exec();
  }
}

// Clears one value of every path's row: the row stays (updated by `keep_sql`) when
// `other_value` (read by `check_sql`) says the other value is still there; otherwise the
// row is deleted.
template <class Keeps>
void clear_each(SQLite::Database& conn, const std::vector<std::string>& paths,
                const char* check_sql, Keeps other_value, const char* keep_sql) {
  // All three statements are prepared once and reused for every path.
  SQLite::Statement check(conn, check_sql);
  SQLite::Statement keep(conn, keep_sql);
  SQLite::Statement remove(conn, kDeleteRow);
  for (const auto& path : paths) {
    check.reset();
    check.bind(1, path);
    // A path with no row fails the check and goes to the delete, which removes nothing, so
    // clearing never creates a row.
    const bool keeps = check.executeStep() && other_value(check.getColumn(0));
    auto& st = keeps ? keep : remove;
    st.reset();
    st.bind(1, path);
    st.exec();
  }
}

// Drops one leading "+", which from_chars does not take; false for "+-".
bool without_plus(std::string_view& s) {
  // "+5" becomes "5" (true) and "-5" stays as it is (true). "+-5" gives false, since from_chars
  // would read the minus left after the plus. A lone "+" becomes empty and later fails to parse.
  if (s.empty() || s.front() != '+') return true;
  s.remove_prefix(1);
  return s.empty() || s.front() != '-';
}

}  // namespace

ipc::Json to_json(const PhotoRating& r) {
  ipc::Json j;
  j["file_path"] = r.file_path;
  j["rating"] = r.rating;
  // A missing label is written as null rather than left out, so all three keys are always present.
  j["color_label"] = r.color_label ? ipc::Json(*r.color_label) : ipc::Json(nullptr);
  return j;
}

ipc::Json to_json(const std::vector<PhotoRating>& rows) {
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(to_json(r));
  return out;
}

std::vector<PhotoRating> read_photo_ratings(SQLite::Database& conn,
                                            const std::vector<std::string>& paths) {
  std::vector<PhotoRating> out;
  // 1200 paths run as statements binding 500, 500 and 200 paths; a path without a row adds
  // nothing.
  for (std::size_t start = 0; start < paths.size(); start += kRatingReadChunk) {
    const std::size_t n = std::min(kRatingReadChunk, paths.size() - start);
    SQLite::Statement q(
        conn, "SELECT file_path, rating, color_label FROM photo_ratings WHERE file_path IN (" +
                  placeholders(n) + ")");
    for (std::size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), paths[start + i]);
    while (q.executeStep()) {
      out.push_back({db::column_text(q, 0), column_rating(q, 1), db::column_opt_text(q, 2)});
    }
  }
  return out;
}

void store_rating(SQLite::Database& conn, const std::vector<std::string>& paths,
                  std::int32_t rating) {
  if (paths.empty()) return;
  // Every path changes or none does: the batch runs in one transaction committed at the end.
  db::DeferredTransaction tx(conn);
  // A new row gets a NULL label; an existing row keeps its label and takes the new rating.
  if (rating != 0) {
    upsert_each(conn, paths,
                "INSERT INTO photo_ratings (file_path, rating, color_label, updated_at) "
                "VALUES (?1, ?2, NULL, CURRENT_TIMESTAMP) ON CONFLICT(file_path) DO UPDATE SET "
                "rating = excluded.rating, updated_at = CURRENT_TIMESTAMP",
                [rating](SQLite::Statement& st) { st.bind(2, rating); });
  } else {
    // Only a label that reads as text keeps the row; a NULL, or a value of another type
    // that no command writes, counts as none.
    clear_each(
        conn, paths, "SELECT color_label FROM photo_ratings WHERE file_path = ?1",
        [](const SQLite::Column& label) { return label.getType() == SQLITE_TEXT; },
        "UPDATE photo_ratings SET rating = 0, updated_at = CURRENT_TIMESTAMP WHERE file_path = ?1");
  }
  tx.commit();
}

void store_color_label(SQLite::Database& conn, const std::vector<std::string>& paths,
                       const std::optional<std::string>& label) {
  if (paths.empty()) return;
  db::DeferredTransaction tx(conn);
  if (label) {
    // A new row starts with rating 0; an existing row keeps its rating.
    upsert_each(conn, paths,
                "INSERT INTO photo_ratings (file_path, rating, color_label, updated_at) "
                "VALUES (?1, 0, ?2, CURRENT_TIMESTAMP) ON CONFLICT(file_path) DO UPDATE SET "
                "color_label = excluded.color_label, updated_at = CURRENT_TIMESTAMP",
                [&label](SQLite::Statement& st) { st.bind(2, *label); });
  } else {
    clear_each(
        conn, paths, "SELECT rating FROM photo_ratings WHERE file_path = ?1",
        [](const SQLite::Column& rating) {
          // The row survives label clearing only while its rating is a nonzero integer, so a row
          // left with neither value is deleted.
          return rating.getType() == SQLITE_INTEGER && rating.getInt64() != 0;
        },
        "UPDATE photo_ratings SET color_label = NULL, updated_at = CURRENT_TIMESTAMP "
        "WHERE file_path = ?1");
  }
  tx.commit();
}

void write_rating_xmp(const std::filesystem::path& exiftool, const std::vector<std::string>& paths,
                      std::int32_t rating) {
  // A positive rating is written as its decimal text, e.g. 3 as "3"; 0 and negative ratings pass
  // an empty value.
  const std::string value = rating > 0 ? std::to_string(rating) : std::string();
  log_failures(exif::xmp_write_args(exiftool, paths, {{std::string(kRatingTag), value}}));
}

void write_color_label_xmp(const std::filesystem::path& exiftool,
                           const std::vector<std::string>& paths,
                           const std::optional<std::string>& label) {
  std::string color_class, name;
  if (label) {
    auto it = std::find(kColorLabels.begin(), kColorLabels.end(), *label);
    if (it != kColorLabels.end()) {
      // The class is the label's position plus one, so "red" gives "2".
      color_class = std::to_string(it - kColorLabels.begin() + 1);
      name = *label;
      // Raises the first letter, "red" to "Red". Every kColorLabels entry starts with a lowercase
      // ASCII letter, so the arithmetic holds for them. A label not in the list leaves both values
      // empty.
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
  }
  log_failures(exif::xmp_write_args(
      exiftool, paths,
      {{std::string(kColorClassTag), color_class}, {std::string(kLabelTag), name}}));
}

std::vector<PhotoRating> read_xmp_ratings(const std::filesystem::path& exiftool,
                                          const std::vector<std::string>& paths) {
  // The colour class is read as its number: its printed form is "2 (Winner alt)".
  const std::vector<std::string> tags{std::string(kRatingTag), std::string(kColorClassTag) + "#",
                                      std::string(kLabelTag)};
  std::vector<PhotoRating> out;
  // 450 paths run as ExifTool reads of 200, 200 and 50 files.
  for (std::size_t start = 0; start < paths.size(); start += kXmpImportChunk) {
    const std::size_t n = std::min(kXmpImportChunk, paths.size() - start);
    const std::vector<std::string> chunk(paths.begin() + static_cast<std::ptrdiff_t>(start),
                                         paths.begin() + static_cast<std::ptrdiff_t>(start + n));
    std::vector<exif::TagValues> read;
    try {
      read = exif::read_exif_json(exiftool, chunk, tags);
    } catch (const std::exception& e) {
      logger()->warn("XMP rating read failed: {}", full_message(e));
      // The failed run is skipped, not rethrown, so the import goes on; its files get no entry and
      // their rows stay as they were.
      continue;
    }
    for (auto& file : read) {
      // A file the run could not read keeps its row: its XMP was never seen.
      if (file.error) {
        logger()->warn("XMP rating read failed: {}: {}", file.path, *file.error);
        continue;
      }
      // Each answered file yields an entry even when its XMP holds nothing, and store_imported
      // then deletes that file's row.
      out.push_back({std::move(file.path), imported_rating(tag_value(file, kRatingTag)),
                     imported_label(tag_value(file, kColorClassTag), tag_value(file, kLabelTag))});
    }
  }
  return out;
}

void store_imported(SQLite::Database& conn, const std::vector<PhotoRating>& entries) {
  if (entries.empty()) return;
  db::DeferredTransaction tx(conn);
  SQLite::Statement upsert(
      conn,
      "INSERT INTO photo_ratings (file_path, rating, color_label, updated_at) "
      "VALUES (?1, ?2, ?3, CURRENT_TIMESTAMP) ON CONFLICT(file_path) DO UPDATE SET "
      "rating = excluded.rating, color_label = excluded.color_label, "
      "updated_at = CURRENT_TIMESTAMP");
  SQLite::Statement remove(conn, kDeleteRow);
  for (const auto& e : entries) {
    // An entry with neither value deletes the row, so an import clears stored values the XMP
    // lacks.
    if (e.rating == 0 && !e.color_label) {
      remove.reset();
      remove.bind(1, e.file_path);
      remove.exec();
      continue;
    }
    upsert.reset();
    upsert.bind(1, e.file_path);
    upsert.bind(2, e.rating);
    // Both columns are replaced: a missing label writes NULL over a stored one.
    db::bind_opt(upsert, 3, e.color_label);
    upsert.exec();
  }
  tx.commit();
}

std::int32_t imported_rating(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = utf8::trim(*text);
  // A decimal number as written by any XMP tool: an optional sign, digits with a point,
  // an exponent; "inf" and "nan" too.
  if (!without_plus(s)) return 0;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must parse: "3 stars", "" and "nan" give 0, and "1e400" fails with an
  // out-of-range error and gives 0 too.
  if (ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 0;
  // Rounds half away from zero: "2.5" gives 3, "4.4" gives 4, "-1" and "-inf" give 0, and "7" and
  // "inf" give 5.
  const double rounded = std::round(v);
  if (rounded <= 0) return 0;
  if (rounded >= 5) return 5;
  return static_cast<std::int32_t>(rounded);
}

std::optional<std::string> imported_label(const std::optional<std::string>& color_class,
                                          const std::optional<std::string>& label) {
  // A valid class wins over the name: "3" gives "orange" whatever the label says.
  if (color_class) {
    std::string_view s = utf8::trim(*color_class);
    std::int64_t n = 0;
    const bool signed_ok = without_plus(s);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be an integer from 1 to 8; "0", "9", "2.0" or "+-2" fall through to the
    // label name.
    if (signed_ok && ec == std::errc() && end == s.data() + s.size() && n >= 1 &&
        n <= static_cast<std::int64_t>(kColorLabels.size())) {
      return std::string(kColorLabels[static_cast<std::size_t>(n - 1)]);
    }
  }
  if (label) {
    // Trimmed and lower-cased, so " Red " matches "red"; a name outside the list gives none.
    const std::string name = utf8::lower(utf8::trim(*label));
    for (auto known : kColorLabels) {
      if (name == known) return name;
    }
  }
  return std::nullopt;
}

}  // namespace tessary::jobs
