// The schema the migrations build: a golden dump of the whole schema, and the migrations'
// data rules on files that the tests bring to earlier versions.
//
// The golden file is tests/db/golden/schema.txt. After a deliberate schema change (a new
// migration), regenerate it with
//   TESSARY_UPDATE_GOLDEN=1 build/tests/test_db --gtest_filter='Schema.MatchesTheGoldenDump'
// and review the diff: every line is a table, column, index or foreign key of the schema.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "db/migrate.h"
#include "db_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// Shows SQL NULL as the bare word NULL so that null defaults and null index SQL stay visible in
// the dump; column() uses "<null>" instead.
std::string text(const SQLite::Column& c) {
  return c.isNull() ? "NULL" : c.getString();
}

// sqlite_master, then for each table its columns, indexes (with their columns) and
// foreign keys, each in a stable order.
std::string dump_schema(SQLite::Database& conn) {
  // The version heads the dump, so a migration that only changes data still changes the golden
  // file.
  std::string out = fmt::format("user_version {}\n", db::user_version(conn));
  out += "\n== sqlite_master (type, name, tbl_name, sql)\n";
  // All rows of sqlite_master are listed, including SQLite's own automatic indexes whose sql is
  // NULL. Each statement appears as stored, so even a whitespace change in a migration shows up.
  SQLite::Statement master(conn,
                           "SELECT type, name, tbl_name, sql FROM sqlite_master "
                           "ORDER BY type, name");
  while (master.executeStep()) {
    out += fmt::format("{} {} on {}\n  {}\n", text(master.getColumn(0)), text(master.getColumn(1)),
                       text(master.getColumn(2)), text(master.getColumn(3)));
  }
  // Unlike table_names(), this does not skip sqlite_% tables, so internal tables such as
  // sqlite_sequence get a section too.
  for (const auto& table :
       column(conn, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    out += fmt::format("\n== table {}\n", table);
    SQLite::Statement cols(conn,
                           "SELECT cid, name, type, \"notnull\", dflt_value, pk "
                           "FROM pragma_table_info(?1) ORDER BY cid");
    cols.bind(1, table);
    while (cols.executeStep()) {
      out += fmt::format("  column {} {} {} notnull={} default={} pk={}\n", text(cols.getColumn(0)),
                         text(cols.getColumn(1)), text(cols.getColumn(2)), text(cols.getColumn(3)),
                         text(cols.getColumn(4)), text(cols.getColumn(5)));
    }
    SQLite::Statement idx(conn,
                          "SELECT name, \"unique\", origin, partial "
                          "FROM pragma_index_list(?1) ORDER BY name");
    idx.bind(1, table);
    while (idx.executeStep()) {
      const std::string name = text(idx.getColumn(0));
      // A fresh statement per index, prepared while idx is still stepping. key = 1 keeps only the
      // indexed columns and drops the trailing rowid entry; an expression column has no name and
      // shows as <expr>.
      SQLite::Statement parts(conn,
                              "SELECT coalesce(name, '<expr>'), desc, coll "
                              "FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      parts.bind(1, name);
      std::vector<std::string> on;
      while (parts.executeStep()) {
        // For a descending column id with the default collation this yields "id DESC BINARY".
        on.push_back(fmt::format("{}{} {}", text(parts.getColumn(0)),
                                 parts.getColumn(1).getInt() ? " DESC" : "",
                                 text(parts.getColumn(2))));
      }
      out += fmt::format("  index {} unique={} origin={} partial={} ({})\n", name,
                         text(idx.getColumn(1)), text(idx.getColumn(2)), text(idx.getColumn(3)),
                         fmt::join(on, ", "));
    }
    // id separates the constraints of one table and seq orders the columns within a constraint. A
    // line reads like "foreign key 0.0 p -> parent(id) on update NO ACTION on delete CASCADE".
    SQLite::Statement fks(conn,
                          "SELECT id, seq, \"table\", \"from\", \"to\", on_update, on_delete "
                          "FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
    fks.bind(1, table);
    while (fks.executeStep()) {
      out += fmt::format("  foreign key {}.{} {} -> {}({}) on update {} on delete {}\n",
                         text(fks.getColumn(0)), text(fks.getColumn(1)), text(fks.getColumn(3)),
                         text(fks.getColumn(2)), text(fks.getColumn(4)), text(fks.getColumn(5)),
                         text(fks.getColumn(6)));
    }
  }
  return out;
}

TEST(Schema, MatchesTheGoldenDump) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db");
  std::string dump;
  {
    // The writer is handed back at the closing brace, before any file work.
    auto w = pool->writer();
    dump = dump_schema(*w);
  }
  // TESSARY_SOURCE_DIR must be defined at compile time, so the golden file is read from and
  // written into the source tree rather than the build folder.
  const std::filesystem::path golden =
      std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/db/golden/schema.txt";
  // Any non-empty value switches to update mode; a variable set to the empty string counts as
  // unset.
  if (const char* update = std::getenv("TESSARY_UPDATE_GOLDEN"); update && *update) {
    std::filesystem::create_directories(golden.parent_path());
    // Binary mode writes '\n' unchanged, so the file later compares byte for byte with file_bytes.
    std::ofstream(golden, std::ios::binary) << dump;
    // Skipped rather than passed, so an update run is not reported as a successful check.
    GTEST_SKIP() << "wrote " << golden;
  }
  // Stops before the comparison, since a missing file would read as an empty string.
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden;
  EXPECT_EQ(dump, file_bytes(golden))
      << "the schema differs from " << golden << "; see the top of this file to regenerate it";
}

// Independent of the golden file: exactly these tables exist at the latest version.
TEST(Schema, LatestVersionHasExactlyTheApplicationTables) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db");
  auto w = pool->writer();
  // The user version counts the applied scripts, so 42 is the number of application migrations.
  EXPECT_EQ(db::user_version(*w), 42);
  // Kept in name order because table_names() sorts by name and leaves out sqlite_ tables.
  std::vector<std::string> want = {"api_usage",
                                   "aws_api_calls",
                                   "aws_face_mappings",
                                   "cat_assets",
                                   "cat_derivatives",
                                   "cat_file_instances",
                                   "cat_volumes",
                                   "categories",
                                   "category_color_samples",
                                   "face_detections",
                                   "face_embeddings",
                                   "folder_roster_bindings",
                                   "folder_template_defaults",
                                   "ftp_destinations",
                                   "ftp_sends",
                                   "job_assignments",
                                   "job_photos",
                                   "job_team_kit",
                                   "jobs",
                                   "match_shadow_log",
                                   "organizations",
                                   "photo_crops",
                                   "photo_index",
                                   "photo_index_roots",
                                   "photo_iptc_persons",
                                   "photo_ratings",
                                   "photo_subjects",
                                   "roster_code_set_assignments",
                                   "roster_code_set_rows",
                                   "roster_code_sets",
                                   "roster_rows",
                                   "roster_team_settings",
                                   "roster_templates",
                                   "rosters",
                                   "settings",
                                   "subcategories",
                                   "subjects",
                                   "template_code_set_assignments"};
  EXPECT_EQ(table_names(*w), want);
  // With no triggers, any cascade in the schema comes from foreign key actions alone.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM sqlite_master WHERE type IN ('trigger', 'view')"), 0);
}

// Seeds of migrations 4, 6, 7 and 8 leave a key that already exists unchanged.
TEST(Migrations, SeedsKeepExistingRows) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    // At version 3 the seeding migrations have not run yet, so these rows are there before their
    // seeds.
    auto pool = open_at_version(path, 3);
    auto w = pool->writer();
    w->exec(
        "INSERT INTO settings (key, value) VALUES ('vps_api_key', 'kept'), "
        "('detection_quality_threshold', NULL), ('candidate_noise_floor', '0.9'), "
        "('inference_mode', 'cpu')");
  }
  auto pool = open_at_version(path, 11);
  auto w = pool->writer();
  // coalesce makes the NULL value visible. Existing keys keep their values, including the NULL
  // one, while detect_status, absent before, gets its seed idle.
  EXPECT_EQ(column(*w,
                   "SELECT key || '=' || coalesce(value, '<null>') FROM settings "
                   "WHERE key IN ('vps_api_key', 'detection_quality_threshold', "
                   "'candidate_noise_floor', 'inference_mode', 'detect_status') ORDER BY key"),
            (std::vector<std::string>{"candidate_noise_floor=0.9", "detect_status=idle",
                                      "detection_quality_threshold=<null>", "inference_mode=cpu",
                                      "vps_api_key=kept"}));
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM settings"), 9);  // the seeds of 1-11
}

TEST(Migrations, Migration3RenamesOnlyExactlyStamped) {
  TempDir dir;
  const auto path = dir / "app.db";
  {
    // The statuses sit at version 2, one step before the rename.
    auto pool = open_at_version(path, 2);
    auto w = pool->writer();
    w->exec(
        "INSERT INTO organizations (id, name) VALUES (1, 'o');"
        "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (1, 'j', 'J', 1);"
        "INSERT INTO job_photos (job_id, file_path, status) VALUES "
        "  (1, 'a', 'stamped'), (1, 'b', 'Stamped'), (1, 'c', 'stamped '), (1, 'd', 'pending');");
  }
  auto pool = open_at_version(path, 3);
  auto w = pool->writer();
  // Ordered by file_path a to d: only the exact lowercase stamped becomes embedded, while case and
  // trailing-space variants stay as they were.
  EXPECT_EQ(column(*w, "SELECT status FROM job_photos ORDER BY file_path"),
            (std::vector<std::string>{"embedded", "Stamped", "stamped ", "pending"}));
}

TEST(Migrations, SubjectUniquenessUpToVersion11) {
  TempDir dir;
  auto pool = open_at_version(dir / "app.db", 11);
  auto w = pool->writer();
  // The same external_id in two organizations is accepted, so the uniqueness applies per
  // organization.
  w->exec(
      "INSERT INTO organizations (id, name) VALUES (1, 'o'), (2, 'p');"
      "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('S1', 'A', 1);"
      "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('S1', 'B', 2);");
  EXPECT_THROW(w->exec("INSERT INTO subjects (external_id, display_name, organization_id) "
                       "VALUES ('S1', 'C', 1)"),
               SQLite::Exception);
  // aws_external_id: unique when set, any number of NULLs.
  w->exec("UPDATE subjects SET aws_external_id = 'x' WHERE display_name = 'A'");
  EXPECT_THROW(w->exec("UPDATE subjects SET aws_external_id = 'x' WHERE display_name = 'B'"),
               SQLite::Exception);
  w->exec(
      "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('S2', 'D', 1);"
      "INSERT INTO subjects (external_id, display_name, organization_id) VALUES ('S3', 'E', 1);");
  // The three are B, whose update failed, plus D and E.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM subjects WHERE aws_external_id IS NULL"), 3);
}

}  // namespace
}  // namespace tessary::testing
