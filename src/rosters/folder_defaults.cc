/*
 * Keeps folder template defaults, one row per exact folder path, and finds the template a folder
 * inherits. The list, find, upsert and delete functions each run one statement on the caller's
 * connection. effective_template_for_folder repeats find_folder_template_default up the chain
 * given by lexical_parent, taking the pool's writer anew for each lookup.
 */
#include "rosters/folder_defaults.h"

#include <SQLiteCpp/Statement.h>

#include "db/columns.h"
#include "rosters/folder_paths.h"

namespace tessary::rosters {
namespace {

constexpr const char* kSelect =
    "SELECT folder_path, template_id, created_at, updated_at FROM folder_template_defaults";

// The indices follow the column order of kSelect.
FolderTemplateDefault read_default(const SQLite::Statement& q) {
  return {db::column_text(q, 0), db::column_i64(q, 1), db::column_text(q, 2),
          db::column_text(q, 3)};
}

}  // namespace

std::vector<FolderTemplateDefault> list_folder_template_defaults(SQLite::Database& conn) {
  SQLite::Statement q(conn, std::string(kSelect) + " ORDER BY folder_path");
  std::vector<FolderTemplateDefault> out;
  while (q.executeStep()) out.push_back(read_default(q));
  return out;
}

std::optional<FolderTemplateDefault> find_folder_template_default(SQLite::Database& conn,
                                                                  std::string_view folder_path) {
  SQLite::Statement q(conn, std::string(kSelect) + " WHERE folder_path = ?1");
  q.bind(1, std::string(folder_path));
  if (!q.executeStep()) return std::nullopt;
  return read_default(q);
}

void upsert_folder_template_default(SQLite::Database& conn, std::string_view folder_path,
                                    std::int64_t template_id) {
  // When the path already has a row, only template_id and updated_at are replaced.
  SQLite::Statement q(conn,
                      "INSERT INTO folder_template_defaults (folder_path, template_id, updated_at) "
                      "VALUES (?1, ?2, CURRENT_TIMESTAMP) ON CONFLICT(folder_path) DO UPDATE SET "
                      "template_id = excluded.template_id, updated_at = CURRENT_TIMESTAMP");
  q.bind(1, std::string(folder_path));
  q.bind(2, template_id);
  q.exec();
}

void delete_folder_template_default(SQLite::Database& conn, std::string_view folder_path) {
  SQLite::Statement q(conn, "DELETE FROM folder_template_defaults WHERE folder_path = ?1");
  q.bind(1, std::string(folder_path));
  q.exec();
}

std::optional<std::int64_t> effective_template_for_folder(db::DbPool& pool,
                                                          std::string_view folder_path) {
  auto lookup = [&pool](std::string_view path) {
    auto w = pool.writer();
    return find_folder_template_default(*w, path);
  };
  if (auto own = lookup(folder_path)) return own->template_id;
  std::string_view current = folder_path;
  for (;;) {
    const auto parent = lexical_parent(current);
    // Both a missing parent and an empty one end the walk. A relative "a/b" looks up "a/b" and "a"
    // but never the empty text, while "/a/b" goes on to "/".
    if (!parent || parent->empty()) return std::nullopt;
    // The first hit wins, so for /a/b/c a default on /a/b hides one on /a.
    if (auto inherited = lookup(*parent)) return inherited->template_id;
    current = *parent;
  }
}

ipc::Json to_json(const FolderTemplateDefault& d) {
  ipc::Json out = ipc::Json::object();
  out["folder_path"] = d.folder_path;
  out["template_id"] = d.template_id;
  out["created_at"] = d.created_at;
  out["updated_at"] = d.updated_at;
  return out;
}

}  // namespace tessary::rosters
