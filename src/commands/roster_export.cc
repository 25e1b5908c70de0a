/*
 * Registers the roster export commands and the remote fetch commands. Each one decodes its
 * arguments on the calling thread and hands the slow work, writing a TSV or XLSX file or calling
 * the API client, to on_blocking_pool. The second argument to on_blocking_pool is the message used
 * when that task fails. The export commands answer the number of rows they were given, and the
 * fetch commands answer what the fetch function returns.
 */
#include "commands/roster_export.h"

#include <string>
#include <vector>

#include "api/key_setting.h"
#include "commands/blocking_task.h"
#include "rosters/export.h"
#include "rosters/lorv.h"

namespace tessary {
namespace {

// Decoded arguments shared by both export commands: the target file path, one header row and the
// data rows.
struct ExportArgs {
  std::string path;
  rosters::ExportRow header;
  std::vector<rosters::ExportRow> rows;
};

ExportArgs export_args(const Call& c) {
  return {c.args.get<std::string>("path"), c.args.get<rosters::ExportRow>("header"),
          c.args.get<std::vector<rosters::ExportRow>>("rows")};
}

ipc::Json rosters_export_tsv(const Call& c) {
  const ExportArgs a = export_args(c);
  on_blocking_pool(c, "export task failed",
                   [&a] { rosters::export_roster_tsv(a.path, a.header, a.rows); });
  // The answer counts the rows passed in, not the header: a header plus 3 rows answers 3.
  return a.rows.size();
}

ipc::Json rosters_export_xlsx(const Call& c) {
  const ExportArgs a = export_args(c);
  on_blocking_pool(c, "export task failed",
                   [&a] { rosters::write_roster_xlsx(a.path, a.header, a.rows); });
  return a.rows.size();
}

ipc::Json roster_lorv_leagues(const Call& c) {
  db::DbPool& pool = c.db();
  api::ApiClient client = api::api_client(pool);
  return on_blocking_pool(c, "fetch task failed",
                          [&client] { return rosters::fetch_lorv_leagues(client); });
}

ipc::Json roster_lorv_teams(const Call& c) {
  db::DbPool& pool = c.db();
  // League and teams are held in locals so the blocking task can capture them by reference.
  const auto league = c.args.get<std::string>("league");
  api::ApiClient client = api::api_client(pool);
  return on_blocking_pool(c, "fetch task failed",
                          [&] { return rosters::fetch_lorv_teams(client, league); });
}

ipc::Json roster_lorv_roster(const Call& c) {
  db::DbPool& pool = c.db();
  const auto league = c.args.get<std::string>("league");
  const auto teams = c.args.get<std::vector<std::string>>("teams");
  // Checked before the settings are read: nothing is asked of anyone.
  if (teams.empty()) throw Error("at least one team must be selected");
  api::ApiClient client = api::api_client(pool);
  return on_blocking_pool(c, "fetch task failed",
                          [&] { return rosters::fetch_lorv_roster(client, league, teams); });
}

}  // namespace

void register_roster_export_commands(CommandTable& table) {
  table.add("rosters_export_tsv", rosters_export_tsv);
  table.add("rosters_export_xlsx", rosters_export_xlsx);
  table.add("roster_lorv_leagues", roster_lorv_leagues);
  table.add("roster_lorv_teams", roster_lorv_teams);
  table.add("roster_lorv_roster", roster_lorv_roster);
}

}  // namespace tessary
