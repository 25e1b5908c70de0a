/*
 * Provides the catalog_volumes command and the accessor for the process's drive-identity cache,
 * and also registers the catalog ingest commands.
 */
#include "commands/catalog.h"

#include "catalog/rows.h"
#include "catalog/volume_identities.h"
#include "catalog/volume_relink.h"
#include "commands/catalog_ingest.h"
#include "db/pool.h"

namespace tessary {

catalog::VolumeIdentities& volume_identities(const Call& c) {
  // Throws unregistered_state, naming the command that asked, when setup has not installed the
  // cache.
  if (!c.app.volumes) throw unregistered_state("volumes", c.args.command());
  return *c.app.volumes;
}

namespace {

ipc::Json catalog_volumes(const Call& c) {
  db::DbPool& pool = c.db();
  catalog::VolumeIdentities& ids = volume_identities(c);
  // Re-linking runs first, so the rows read next already carry any new mount paths; online flags
  // are set after the reader is released.
  catalog::reconcile_volumes(pool, ids);
  auto rows = pool.read([](SQLite::Database& conn) { return catalog::read_volume_rows(conn); });
  catalog::mark_online(rows, ids);
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(catalog::volume_json(r));
  return out;
}

}  // namespace

void register_catalog_commands(CommandTable& table) {
  table.add("catalog_volumes", catalog_volumes);
  register_catalog_ingest_commands(table);
}

}  // namespace tessary
