/*
 * Backs the photo index commands. Two of them run a single SQL statement on the writer,
 * index_status reads the roots table and the row count, and the rest resolve the ExifTool path and
 * hand the pool to photo_index functions. Every path is bound as a statement parameter, not pasted
 * into the SQL.
 */
#include "commands/indexer.h"

#include <SQLiteCpp/Statement.h>

#include "db/pool.h"
#include "exif/exiftool.h"
#include "photo_index/pass.h"
#include "photo_index/search.h"
#include "photo_index/store.h"

namespace tessary {
namespace {

ipc::Json index_promote_root(const Call& c) {
  db::DbPool& pool = c.db();
  auto root = c.args.get<std::string>("rootPath");
  auto conn = pool.writer();
  // A new root gets the epoch as last_indexed_at and zero photos. An existing root is left
  // unchanged, so promoting it again has no effect.
  SQLite::Statement st(*conn,
                       "INSERT INTO photo_index_roots (root_path, last_indexed_at, photo_count) "
                       "VALUES (?1, '1970-01-01 00:00:00', 0) ON CONFLICT(root_path) DO NOTHING");
  st.bind(1, root);
  st.exec();
  return nullptr;
}

ipc::Json index_one(const Call& c) {
  db::DbPool& pool = c.db();
  auto path = c.args.get<std::string>("filePath");
  // The ExifTool path is resolved first, so a missing ExifTool fails the command before
  // upsert_photo_index runs.
  auto program = exif::exiftool_path(c.app.resources);
  return photo_index::to_json(photo_index::upsert_photo_index(pool, program, path));
}

ipc::Json index_remove_path(const Call& c) {
  db::DbPool& pool = c.db();
  auto path = c.args.get<std::string>("filePath");
  auto conn = pool.writer();
  // Deletes only an exact file_path match, and a path that is not in the index is not an error.
  SQLite::Statement st(*conn, "DELETE FROM photo_index WHERE file_path = ?1");
  st.bind(1, path);
  st.exec();
  return nullptr;
}

ipc::Json index_status(const Call& c) {
  db::DbPool& pool = c.db();
  ipc::Json roots = ipc::Json::array();
  int64_t total = 0;
  {
    auto conn = pool.writer();
    // The most recently indexed roots come first. A root still at its epoch stamp sorts after any
    // later stamp in the same format.
    SQLite::Statement st(*conn,
                         "SELECT root_path, last_indexed_at, photo_count FROM photo_index_roots "
                         "ORDER BY last_indexed_at DESC");
    while (st.executeStep()) {
      ipc::Json r;
      r["root_path"] = st.getColumn(0).getString();
      r["last_indexed_at"] = st.getColumn(1).getString();
      r["photo_count"] = st.getColumn(2).getInt64();
      roots.push_back(std::move(r));
    }
    // The total counts every index row and is not the sum of the photo_count values.
    SQLite::Statement count(*conn, "SELECT COUNT(*) FROM photo_index");
    if (count.executeStep()) total = count.getColumn(0).getInt64();
  }
  ipc::Json out;
  out["roots"] = std::move(roots);
  out["total_photos"] = total;
  return out;
}

ipc::Json index_folder(const Call& c) {
  db::DbPool& pool = c.db();
  auto root = c.args.get<std::string>("root");
  auto recursive = c.args.get<bool>("recursive");
  auto program = exif::exiftool_path(c.app.resources);
  return photo_index::to_json(photo_index::index_folder_pass(pool, program, root, recursive));
}

ipc::Json search_index(const Call& c) {
  db::DbPool& pool = c.db();
  auto query = c.args.get<photo_index::IndexQuery>("query");
  ipc::Json out = ipc::Json::array();
  for (const auto& e : photo_index::search_index(pool, query))
    out.push_back(photo_index::to_json(e));
  return out;
}

}  // namespace

void register_indexer_commands(CommandTable& table) {
  table.add("index_promote_root", index_promote_root);
  table.add("index_one", index_one);
  table.add("index_remove_path", index_remove_path);
  table.add("index_status", index_status);
  table.add("index_folder", index_folder);
  table.add("search_index", search_index);
}

}  // namespace tessary
