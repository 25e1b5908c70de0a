// Folder template defaults: the roster template a folder of photos starts from.
//
// A default is stored for one exact folder path (rosters/folder_paths.h: paths are keys of
// plain text) and holds for every folder below it that has none of its own. Inheritance is
// never stored: `effective_template_for_folder` walks up the path's lexical parents on
// every call, so the nearest folder with a default wins and removing one takes effect at
// once. There is no switch that stops inheritance, and the application-wide default
// template is not consulted.
//
// The single-statement functions run on the connection they are given while the caller
// holds the writer lock. The walk takes `DbPool` itself and locks the writer once per
// lookup, with no transaction around it, so it must be called without the lock held; a
// default written by another command during a walk may or may not be seen by its later
// lookups. A failed statement throws SQLite's own text. Deleting a template takes its
// defaults with it through the table's foreign key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/pool.h"
#include "ipc/payload.h"

namespace tessary::rosters {

struct FolderTemplateDefault {
  std::string folder_path;
  std::int64_t template_id = 0;
  std::string created_at;
  std::string updated_at;
};

// Every default, by `folder_path` in byte order.
std::vector<FolderTemplateDefault> list_folder_template_defaults(SQLite::Database& conn);
// The default stored for exactly `folder_path`; ancestors are not considered.
std::optional<FolderTemplateDefault> find_folder_template_default(SQLite::Database& conn,
                                                                  std::string_view folder_path);
// Stores `template_id` for the path, keeping `created_at` of an existing row. A template id
// that names no template fails with "FOREIGN KEY constraint failed" and the row stays.
void upsert_folder_template_default(SQLite::Database& conn, std::string_view folder_path,
                                    std::int64_t template_id);
void delete_folder_template_default(SQLite::Database& conn, std::string_view folder_path);

// The template of the nearest folder, the path itself first, then its lexical parents up
// to the root (an absolute path) or the first component (a relative one).
std::optional<std::int64_t> effective_template_for_folder(db::DbPool& pool,
                                                          std::string_view folder_path);

// The 4-key record.
ipc::Json to_json(const FolderTemplateDefault& d);

}  // namespace tessary::rosters
