// The photo index: one row per indexed file in `photo_index` with its time, size, capture
// time and five XMP fields (people, keywords, title, headline, description), each kept as
// read and lower-cased for matching. Every statement runs on the writer connection of the
// pool; ExifTool always runs before the lock is taken.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

namespace tessary::db {
class DbPool;
}

namespace tessary::photo_index {

// The five tags in the order of the row's fields.
inline constexpr std::array<std::string_view, 5> kTags = {
    "XMP-iptcExt:PersonInImage", "XMP-dc:Subject", "XMP-dc:Title", "XMP-photoshop:Headline",
    "XMP-dc:Description"};
std::vector<std::string> tag_list();

struct IndexEntry {
  std::string file_path;
  int64_t mtime = 0;
  int64_t file_size = 0;
  std::optional<int64_t> capture_at;
  std::array<std::optional<std::string>, 5> fields;  // persons, keywords, title, headline,
                                                     // description
};

// Full Unicode lower-case mapping; the one function both the indexer and the search use.
std::string lower(std::string_view text);

// `text` for a LIKE pattern with ESCAPE '\\': "%", "_" and "\\" stand for themselves.
std::string escape_like(std::string_view text);

// SQL that holds when `file_path` lies below a folder, given the folder text with "/"
// appended bound twice: as the escaped LIKE prefix `?{like}` (escape_like(prefix) + "%")
// and as the plain prefix `?{exact}`. LIKE folds ASCII case, so the prefix is also compared
// byte for byte: paths on Linux are case-sensitive.
std::string below_folder_sql(int like, int exact);

// The last normal component of `path` (lossy UTF-8), or the whole path when it has none.
std::string file_name_of(std::string_view path);

// The entry as commands return it: file_path, file_name, mtime, file_size, capture_at,
// persons, keywords, title, headline, description.
nlohmann::ordered_json to_json(const IndexEntry& entry);

// The five fields from an ExifTool tag map: a missing tag gives none.
std::array<std::optional<std::string>, 5> fields_from_tags(
    const std::map<std::string, std::string>& tags);

// Inserts or replaces the entry's row (indexed_at = now). The caller holds the writer.
void write_entry(SQLite::Database& conn, const IndexEntry& entry);

// Indexes one file: its status, capture time and tags (one ExifTool run), then one write.
// Fails with "stat {path}: {system error}" or "read tags {path}" (the read's error as its
// cause); nothing is written then.
IndexEntry upsert_photo_index(db::DbPool& pool, const std::filesystem::path& program,
                              const std::string& file_path);

}  // namespace tessary::photo_index
