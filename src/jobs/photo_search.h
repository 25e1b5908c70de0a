// Searching photo files on disk (not the catalog, not the photo index): every photo below
// the given roots, narrowed by file name, date, rating and colour label (`photo_ratings`),
// then by the people, keywords, title, headline and description in their XMP, read with
// ExifTool. At most kSearchLimit photos, newest first. Nothing is written.
//
// Text needles are trimmed and fully lower-cased, and match as substrings of the
// lower-cased file name or tag value; all present XMP needles must match. A photo's
// search date is its capture time, else its modification time; a photo with neither
// passes the date bounds and sorts as 0.
//
// Work runs on the calling thread: the walks, one writer-lock hold while the rating rows
// are read (only when a rating or colour filter is present), and the ExifTool reads (only
// when an XMP needle is present and photos are left), in runs small enough for the
// system's argument limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalog/photo_kind.h"
#include "ipc/decode.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::jobs {

inline constexpr std::size_t kSearchLimit = 2000;
// ExifTool runs of the metadata pass: at most this many files, and this many bytes of
// file names, per run.
inline constexpr std::size_t kSearchReadFiles = 1000;
inline constexpr std::size_t kSearchReadBytes = 256 * 1024;

struct SearchQuery {
  std::optional<std::string> text;
  std::optional<std::string> persons;
  std::optional<std::string> keywords;
  std::optional<std::string> title;
  std::optional<std::string> headline;
  std::optional<std::string> description;
  std::vector<std::string> colors;
  std::optional<std::int64_t> min_rating;
  std::optional<std::int64_t> max_rating;
  bool include_unrated_only = false;
  std::optional<std::string> date_from;  // "%Y-%m-%d"
  std::optional<std::string> date_to;
};

// What the query becomes before the photos are tested.
struct SearchTerms {
  std::optional<std::string> text;
  // (ExifTool tag, needle) for the present XMP needles, in the order the tags are read.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::optional<std::int64_t> from;  // seconds since 1970, first second of the day
  std::optional<std::int64_t> to;    // last second of the day
};

struct StoredRating {
  std::int64_t rating = 0;
  std::optional<std::string> color_label;
};
using RatingMap = std::map<std::string, StoredRating>;

SearchTerms search_terms(const SearchQuery& query);

// Seconds since 1970 of 00:00:00 UTC of a "%Y-%m-%d" day; none when the text is not one.
std::optional<std::int64_t> parse_search_day(std::string_view text);

// The file-name, date and rating tests, in that order.
bool matches_basic_filters(const catalog::PhotoFileEntry& photo, const SearchTerms& terms,
                           const RatingMap& ratings, const SearchQuery& query);

// The XMP needles against one photo's tag values (none: ExifTool did not answer for it).
bool matches_metadata_filters(const std::map<std::string, std::string>* tags,
                              const SearchTerms& terms);

// The search. `exiftool` locates the program (it may throw); it is called only when the
// metadata pass runs. Fails with the database's error text, the locator's message, or
// read_exif_json's.
std::vector<catalog::PhotoFileEntry> search_photos(
    db::DbPool& pool, const std::function<std::filesystem::path()>& exiftool,
    const std::vector<std::string>& roots, const SearchQuery& query);

}  // namespace tessary::jobs

namespace tessary::ipc {
template <>
struct Decoder<jobs::SearchQuery> {
  static jobs::SearchQuery decode(const Json& v);
};
}  // namespace tessary::ipc
