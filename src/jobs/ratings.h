// Star ratings and colour labels of photo files, kept in `photo_ratings` by the file's
// absolute path (as the caller passed it) and mirrored into the photo's XMP.
//
// A row exists only while it carries something: clearing the last of rating and label
// deletes it. Ratings are 0 (none) or any other 32-bit value as given (1 to 9 expected);
// labels are stored as given, and only the eight names below reach XMP.
//
// XMP: the rating is XMP-xmp:Rating; a label is written as its colour class digit
// (XMP-photomech:ColorClass, the Photo Mechanic namespace) and its capitalised name
// (XMP-xmp:Label). Images are written in place, raw photos through their sidecar
// `<stem>.xmp` (exif/write.h), and both are read back from where they were written
// (exif/read.h).
//
// The database functions take a connection the caller holds (the writer of DbPool) and
// throw the database's own error; each batch is one transaction, rolled back whole when
// any statement fails. The XMP functions run ExifTool on the calling thread and hold no
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "ipc/payload.h"

namespace tessary::jobs {

// The stored label names; a label's colour class is its position here plus one.
inline constexpr std::array<std::string_view, 8> kColorLabels = {
    "green", "red", "orange", "yellow", "purple", "cyan", "blue", "trash"};

inline constexpr std::string_view kRatingTag = "XMP-xmp:Rating";
inline constexpr std::string_view kColorClassTag = "XMP-photomech:ColorClass";
inline constexpr std::string_view kLabelTag = "XMP-xmp:Label";

// Paths per `IN (...)` statement, and files per ExifTool read of an import.
inline constexpr std::size_t kRatingReadChunk = 500;
inline constexpr std::size_t kXmpImportChunk = 200;

struct PhotoRating {
  std::string file_path;
  std::int32_t rating = 0;
  std::optional<std::string> color_label;
};

// {"file_path", "rating", "color_label"} in that order.
ipc::Json to_json(const PhotoRating& r);
ipc::Json to_json(const std::vector<PhotoRating>& rows);

// The rows of `paths` that exist, chunk by chunk in list order, each chunk's rows in the
// database's order. An empty list reads nothing.
std::vector<PhotoRating> read_photo_ratings(SQLite::Database& conn,
                                            const std::vector<std::string>& paths);

// Sets every path's rating (0 clears it), keeping its label.
void store_rating(SQLite::Database& conn, const std::vector<std::string>& paths,
                  std::int32_t rating);

// Sets every path's label (none clears it), keeping its rating.
void store_color_label(SQLite::Database& conn, const std::vector<std::string>& paths,
                       const std::optional<std::string>& label);

// Writes XMP-xmp:Rating (removed for a rating of 0 or less) into every photo. Never fails:
// each photo that could not be written is logged at warning level with its reason.
void write_rating_xmp(const std::filesystem::path& exiftool, const std::vector<std::string>& paths,
                      std::int32_t rating);

// Writes the label's colour class and name into every photo; both tags are removed for no
// label and for a text that is not one of the eight names. Never fails, as above.
void write_color_label_xmp(const std::filesystem::path& exiftool,
                           const std::vector<std::string>& paths,
                           const std::optional<std::string>& label);

// The rating and label each photo's XMP holds, for the photos ExifTool answered for: runs
// of at most kXmpImportChunk files; a run that fails is logged and its files left out, as
// is a file the run could not read.
std::vector<PhotoRating> read_xmp_ratings(const std::filesystem::path& exiftool,
                                          const std::vector<std::string>& paths);

// Stores imported values in one transaction: rating and label both replace the stored
// ones; an entry with neither deletes its row.
void store_imported(SQLite::Database& conn, const std::vector<PhotoRating>& entries);

// XMP-xmp:Rating text as imported: a decimal number rounded half away from zero and
// clamped to 0..5; 0 when missing or not a number.
std::int32_t imported_rating(const std::optional<std::string>& text);

// The label for a colour class (1 to 8), else for a label name (any case, trimmed).
std::optional<std::string> imported_label(const std::optional<std::string>& color_class,
                                          const std::optional<std::string>& label);

}  // namespace tessary::jobs
