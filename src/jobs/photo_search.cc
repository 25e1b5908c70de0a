/*
 * Finds photo files below a set of roots and narrows them in passes of rising cost. Each root is
 * walked and duplicate paths dropped, and the query becomes SearchTerms once. Stored ratings are
 * read only when a rating or colour filter asks for them, and the file-name, date and rating tests
 * run before any ExifTool call. Only photos that pass those tests have their XMP tags read, in
 * runs bounded by file count and name bytes. Every run finishes before any photo is judged. The
 * photos left are sorted newest first and cut to kSearchLimit.
 */
#include "jobs/photo_search.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "core/utf8.h"
#include "db/pool.h"
#include "exif/read.h"
#include "jobs/ratings.h"

namespace tessary::jobs {
namespace {

// Pairs a SearchQuery member, reached through a member pointer, with the ExifTool tag its needle
// is matched against, so search_terms can handle all five XMP fields in one loop.
struct MetadataField {
  const std::optional<std::string> SearchQuery::*field;
  const char* tag;
};
// In the order the tags are requested.
constexpr std::array<MetadataField, 5> kMetadataFields{{
    {&SearchQuery::persons, "XMP-iptcExt:PersonInImage"},
    {&SearchQuery::headline, "XMP-photoshop:Headline"},
    {&SearchQuery::title, "XMP-dc:Title"},
    {&SearchQuery::keywords, "XMP-dc:Subject"},
    {&SearchQuery::description, "XMP-dc:Description"},
}};

// Absent or whitespace-only text gives no needle, so an empty box adds no filter; otherwise the
// trimmed text is lower-cased, e.g. "  Anna " becomes "anna".
std::optional<std::string> needle(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = utf8::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return utf8::lower(trimmed);
}

// Capture time wins over modification time; with neither the photo has no date, which the date
// bounds let through and the sort treats as 0.
std::optional<std::int64_t> search_date(const catalog::PhotoFileEntry& photo) {
  if (photo.capture_at) return photo.capture_at;
  if (photo.modified_at) return static_cast<std::int64_t>(*photo.modified_at);
  return std::nullopt;
}

// Ratings are read from the database only when this is true, so a search without rating or colour
// conditions never touches it.
bool has_rating_filter(const SearchQuery& q) {
  return q.min_rating || q.max_rating || !q.colors.empty() || q.include_unrated_only;
}

// Keyed by path; a photo without a row has no entry, which matches_basic_filters treats as unrated
// with rating 0.
RatingMap read_ratings(db::DbPool& pool, const std::vector<catalog::PhotoFileEntry>& photos) {
  std::vector<std::string> paths;
  paths.reserve(photos.size());
  for (const auto& photo : photos) paths.push_back(photo.file_path);
  RatingMap out;
  auto conn = pool.writer();
  for (auto& row : read_photo_ratings(*conn, paths)) {
    out[std::move(row.file_path)] = {row.rating, std::move(row.color_label)};
  }
  return out;
}

// Consecutive runs of `paths` that stay well below the system's limit on the size of a
// program's arguments.
std::vector<std::vector<std::string>> read_runs(std::vector<std::string> paths) {
  std::vector<std::vector<std::string>> runs;
  std::size_t bytes = 0;
  for (auto& p : paths) {
    const std::size_t size = p.size() + 1;
    // A new run starts for the first path, when the current run holds kSearchReadFiles names, or
    // when this name's length plus one would pass kSearchReadBytes. An overlong name therefore
    // sits in a run of its own rather than being dropped. E.g. 2500 short paths give runs of 1000,
    // 1000 and 500.
    if (runs.empty() || runs.back().size() >= kSearchReadFiles ||
        (!runs.back().empty() && bytes + size > kSearchReadBytes)) {
      runs.emplace_back();
      bytes = 0;
    }
    bytes += size;
    runs.back().push_back(std::move(p));
  }
  return runs;
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous year. Worked:
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4×146097+135080−719468 = 0.
  y -= m <= 2;
  // Rounds the division down for negative years, so yoe stays in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// 1900 is not leap because it is divisible by 100 but not by 400; 2000 is.
bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads a number of `min`..`max` digits at the front of `s`.
template <class T>
bool take_number(std::string_view& s, std::size_t min, std::size_t max, T& out) {
  // Counts at most `max` leading ASCII digits. Fewer than `min` fails and leaves `s` untouched.
  // Only digits reach from_chars, and at most six of them, so its result needs no check here.
  std::size_t n = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < min) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

}  // namespace

// Takes an optional sign, a year of one to six digits, and a month and day of one or two digits,
// joined by single hyphens with nothing after. "1970-1-2" is read like "1970-01-02" and gives
// 86400. Trailing text, a seven-digit year or a missing hyphen gives none.
std::optional<std::int64_t> parse_search_day(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  // Years up to six digits: the calendar the dates are kept in ends before year 262144.
  if (!take_number(s, 1, 6, year) || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!take_number(s, 1, 2, month) || s.empty() || s.front() != '-') return std::nullopt;
  s.remove_prefix(1);
  if (!take_number(s, 1, 2, day) || !s.empty()) return std::nullopt;
  if (negative) year = -year;
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Range checks come first, so kDays below is indexed only with months 1 to 12.
  if (year > 262143 || year < -262144 || month < 1 || month > 12 || day < 1) return std::nullopt;
  // February gets a 29th day only in leap years: "1900-02-29" fails, "2000-02-29" passes.
  if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return std::nullopt;
  return days_from_civil(year, month, day) * 86400;
}

// Needles follow kMetadataFields order. A date text that does not parse leaves its bound absent
// instead of failing the search.
SearchTerms search_terms(const SearchQuery& q) {
  SearchTerms t;
  t.text = needle(q.text);
  for (const auto& f : kMetadataFields) {
    if (auto n = needle(q.*(f.field))) t.metadata.emplace_back(f.tag, std::move(*n));
  }
  if (q.date_from) t.from = parse_search_day(*q.date_from);
  if (q.date_to) {
    // The upper bound is the last second of the given day, so any time that day passes:
    // "1970-01-02" gives 86400 + 86399 = 172799.
    if (auto day = parse_search_day(*q.date_to)) t.to = *day + 86399;
  }
  return t;
}

bool matches_basic_filters(const catalog::PhotoFileEntry& photo, const SearchTerms& terms,
                           const RatingMap& ratings, const SearchQuery& q) {
  // Only the file name is searched, not the directories of its path.
  if (terms.text && utf8::lower(photo.file_name).find(*terms.text) == std::string::npos) {
    return false;
  }
  const auto date = search_date(photo);
  // A photo with no date passes both bounds.
  if (terms.from && date && *date < *terms.from) return false;
  if (terms.to && date && *date > *terms.to) return false;
  auto it = ratings.find(photo.file_path);
  const StoredRating* stored = it == ratings.end() ? nullptr : &it->second;
  // Unrated means no row at all: a row holding only a colour label, with rating 0, is excluded.
  if (q.include_unrated_only && stored) return false;
  // A missing row counts as 0, so any min_rating of 1 or more drops unrated photos.
  const std::int64_t rating = stored ? stored->rating : 0;
  if (q.min_rating && rating < *q.min_rating) return false;
  if (q.max_rating && rating > *q.max_rating) return false;
  if (!q.colors.empty()) {
    if (!stored || !stored->color_label) return false;
    // The stored label must equal one of the listed colours exactly, case included.
    if (std::find(q.colors.begin(), q.colors.end(), *stored->color_label) == q.colors.end()) {
      return false;
    }
  }
  return true;
}

bool matches_metadata_filters(const std::map<std::string, std::string>* tags,
                              const SearchTerms& terms) {
  // A photo ExifTool gave no answer for fails; with tags and no needles it passes.
  if (tags == nullptr) return false;
  for (const auto& [tag, needle] : terms.metadata) {
    auto it = tags->find(tag);
    // A tag missing from the photo fails that needle, and every needle must match.
    if (it == tags->end() || utf8::lower(it->second).find(needle) == std::string::npos) {
      return false;
    }
  }
  return true;
}

std::vector<catalog::PhotoFileEntry> search_photos(
    db::DbPool& pool, const std::function<std::filesystem::path()>& exiftool,
    const std::vector<std::string>& roots, const SearchQuery& query) {
  std::vector<catalog::PhotoFileEntry> photos;
  std::unordered_set<std::string> seen;
  for (const auto& root : roots) {
    // Blank roots are skipped rather than walked.
    if (utf8::trim(root).empty()) continue;
    for (auto& photo : catalog::list_photo_files(root, true)) {
      // A path reached from two overlapping roots is kept once, at its first sighting.
      if (seen.insert(photo.file_path).second) photos.push_back(std::move(photo));
    }
  }

  const SearchTerms terms = search_terms(query);
  RatingMap ratings;
  if (!photos.empty() && has_rating_filter(query)) ratings = read_ratings(pool, photos);

  std::vector<catalog::PhotoFileEntry> kept;
  for (auto& photo : photos) {
    if (matches_basic_filters(photo, terms, ratings, query)) kept.push_back(std::move(photo));
  }

  if (!kept.empty() && !terms.metadata.empty()) {
    // The locator runs only here, and an exception it throws ends the search.
    const auto program = exiftool();
    std::vector<std::string> tags;
    for (const auto& [tag, needle] : terms.metadata) tags.push_back(tag);
    std::vector<std::string> paths;
    paths.reserve(kept.size());
    for (const auto& photo : kept) paths.push_back(photo.file_path);
    // Every run is read before any photo is judged: a failing run fails the whole search.
    std::vector<exif::TagValues> values;
    values.reserve(kept.size());
    // Values are appended run by run in path order, so values[i] belongs to kept[i] only while
    // each run yields one entry per path, in order.
    for (const auto& run : read_runs(std::move(paths))) {
      auto read = exif::read_exif_json(program, run, tags);
      std::move(read.begin(), read.end(), std::back_inserter(values));
    }
    std::vector<catalog::PhotoFileEntry> matched;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // A file the run could not read has no answer.
      const auto* file_tags = values[i].error ? nullptr : &values[i].tags;
      if (matches_metadata_filters(file_tags, terms)) matched.push_back(std::move(kept[i]));
    }
    kept = std::move(matched);
  }

  // Stable, so equal dates keep walk order; undated photos sort as 0, after any photo with a
  // positive time.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return search_date(a).value_or(0) > search_date(b).value_or(0);
  });
  // The cut comes after sorting, so the newest photos are the ones kept.
  if (kept.size() > kSearchLimit) kept.resize(kSearchLimit);
  return kept;
}

}  // namespace tessary::jobs

namespace tessary::ipc {

// Twelve fields are read, the same count passed to RecordReader; keep that count in step with the
// field calls.
jobs::SearchQuery Decoder<jobs::SearchQuery>::decode(const Json& v) {
  jobs::SearchQuery q;
  RecordReader r(v, "SearchQuery", 12);
  r.field("text", q.text);
  r.field("persons", q.persons);
  r.field("keywords", q.keywords);
  r.field("title", q.title);
  r.field("headline", q.headline);
  r.field("description", q.description);
  r.field("colors", q.colors);
  r.field("min_rating", q.min_rating);
  r.field("max_rating", q.max_rating);
  r.field("include_unrated_only", q.include_unrated_only);
  r.field("date_from", q.date_from);
  r.field("date_to", q.date_to);
  r.finish();
  return q;
}

}  // namespace tessary::ipc
