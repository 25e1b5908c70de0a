/*
 * Shared helpers for the photo index: the tag list, lower-casing, LIKE escaping and the folder
 * clause used by both the pass and the search, plus turning tags into the five fields and writing
 * one row. upsert_photo_index indexes a single file from its stat, its capture time and one
 * ExifTool run, then does one upsert on the writer connection.
 */
#include "photo_index/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "catalog/photo_kind.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "exif/read.h"

namespace tessary::photo_index {

std::vector<std::string> tag_list() {
  return {kTags.begin(), kTags.end()};
}

std::string lower(std::string_view text) {
  return utf8::lower(text);
}

// Walks every "/"-separated part, including the empty one after a trailing slash, and keeps the
// last that is neither empty nor ".": "/a/b/" and "/a/b/." give "b", "/" keeps nothing and returns
// "/", and "x/.." ends on ".." and also returns the whole path.
std::string file_name_of(std::string_view path) {
  // Components as a path walk sees them: empty ones and "." carry no name.
  std::string_view last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last.empty() || last == "..") return utf8::lossy(path);
  return utf8::lossy(last);
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The escape character itself is doubled too: "50%_off" becomes "50\%\_off", and a "\" becomes
    // "\\".
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

std::string below_folder_sql(int like, int exact) {
  // The exact-prefix parameter appears twice, once for its length and once for the comparison.
  return fmt::format(
      "(file_path LIKE ?{0} ESCAPE '\\' AND substr(file_path, 1, length(?{1})) = ?{1})", like,
      exact);
}

namespace {

nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// Parameters 1 to 4 carry path, time, size and capture time; 5 to 9 carry the lower-cased fields
// and 10 to 14 the same fields as read, both in kTags order. A conflict on file_path overwrites
// every column.
constexpr const char* kUpsert =
    "INSERT INTO photo_index (file_path, mtime, file_size, capture_at, persons_lc, keywords_lc, "
    "title_lc, headline_lc, description_lc, persons, keywords, title, headline, description, "
    "indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
    "CURRENT_TIMESTAMP) ON CONFLICT(file_path) DO UPDATE SET mtime = excluded.mtime, "
    "file_size = excluded.file_size, capture_at = excluded.capture_at, "
    "persons_lc = excluded.persons_lc, keywords_lc = excluded.keywords_lc, "
    "title_lc = excluded.title_lc, headline_lc = excluded.headline_lc, "
    "description_lc = excluded.description_lc, persons = excluded.persons, "
    "keywords = excluded.keywords, title = excluded.title, headline = excluded.headline, "
    "description = excluded.description, indexed_at = CURRENT_TIMESTAMP";

}  // namespace

nlohmann::ordered_json to_json(const IndexEntry& e) {
  nlohmann::ordered_json j;
  j["file_path"] = e.file_path;
  j["file_name"] = file_name_of(e.file_path);
  j["mtime"] = e.mtime;
  j["file_size"] = e.file_size;
  j["capture_at"] = e.capture_at ? nlohmann::ordered_json(*e.capture_at) : nlohmann::ordered_json();
  j["persons"] = opt_text(e.fields[0]);
  j["keywords"] = opt_text(e.fields[1]);
  j["title"] = opt_text(e.fields[2]);
  j["headline"] = opt_text(e.fields[3]);
  j["description"] = opt_text(e.fields[4]);
  return j;
}

std::array<std::optional<std::string>, 5> fields_from_tags(
    const std::map<std::string, std::string>& tags) {
  std::array<std::optional<std::string>, 5> out;
  // Position i of the result is tag kTags[i], so the row's field order follows kTags.
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (auto it = tags.find(std::string(kTags[i])); it != tags.end()) out[i] = it->second;
  }
  return out;
}

void write_entry(SQLite::Database& conn, const IndexEntry& e) {
  SQLite::Statement st(conn, kUpsert);
  st.bind(1, e.file_path);
  st.bind(2, e.mtime);
  st.bind(3, e.file_size);
  // Without a capture time, ?4 stays unbound and is stored as NULL.
  if (e.capture_at) st.bind(4, *e.capture_at);
  for (size_t i = 0; i < e.fields.size(); ++i) {
    const auto& f = e.fields[i];
    if (!f) continue;  // unbound parameters are NULL
    st.bind(static_cast<int>(5 + i), lower(*f));
    st.bind(static_cast<int>(10 + i), *f);
  }
  st.exec();
}

IndexEntry upsert_photo_index(db::DbPool& pool, const std::filesystem::path& program,
                              const std::string& file_path) {
  struct stat sb {};
  if (::stat(file_path.c_str(), &sb) != 0) {
    // errno is saved at once, before formatting can change it.
    int err = errno;
    throw Error(fmt::format("stat {}: {}", file_path, std::system_category().message(err)));
  }
  IndexEntry entry;
  entry.file_path = file_path;
  // A time before the epoch is stored as 0, which the pass treats as unknown and always re-reads.
  entry.mtime = sb.st_mtim.tv_sec > 0 ? static_cast<int64_t>(sb.st_mtim.tv_sec) : 0;
  entry.file_size = static_cast<int64_t>(sb.st_size);
  entry.capture_at = catalog::read_capture_time(file_path);

  std::vector<exif::TagValues> read;
  try {
    read = exif::read_exif_json(program, {file_path}, tag_list());
    // A per-file error from ExifTool fails the call like a failed run; an empty answer still
    // writes the row, with all five fields empty.
    if (!read.empty() && read.front().error) throw Error(*read.front().error);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("read tags {}", file_path), e);
  }
  if (!read.empty()) entry.fields = fields_from_tags(read.front().tags);

  // The writer is taken only after ExifTool has finished, so the slow read holds no lock.
  auto conn = pool.writer();
  write_entry(*conn, entry);
  return entry;
}

}  // namespace tessary::photo_index
