// Upgrades of files that the tests bring to earlier schema versions and fill with rows:
// what each later migration keeps, drops and rewrites.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/migrate.h"
#include "db_fixture.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

using Rows = std::vector<std::string>;

// The user_version every file must reach once DbPool::open has run the whole migration list; it
// has to change whenever a migration is added.
constexpr std::size_t kLatest = 42;

// Fills a file at `version` with `sql`, then opens it with the whole migration list.
std::shared_ptr<db::DbPool> upgrade(const std::filesystem::path& path, std::size_t version,
                                    const std::string& sql) {
  {
    // The inner scope closes this pool before the full open below, so that open finds the filled
    // file at `version` and applies only the later migrations.
    auto pool = open_at_version(path, version);
    auto w = pool->writer();
    w->exec(sql);
  }
  return db::DbPool::open(path);
}

// Tables that no later schema keeps; the tests check that each one is absent after an upgrade.
const char* const kDroppedTables[] = {"roster_sources", "roster_source_players",
                                      "roster_custom_codes", "template_code_assignments",
                                      "subjects_new"};

// Joins every column with '|' and turns each nullable one into '-', because in SQLite a || with
// NULL yields NULL and would blank the whole line; subject 9 below gives
// "9|S9|Bo|3|-|-|-|-|-|2024-02-03 04:05:06".
const std::string kSubjectsDump =
    "SELECT id || '|' || external_id || '|' || display_name || '|' || organization_id || '|' || "
    "coalesce(category_id, '-') || '|' || coalesce(subcategory_id, '-') || '|' || "
    "coalesce(thumbnail_path, '-') || '|' || coalesce(jersey_number, '-') || '|' || "
    "coalesce(aws_external_id, '-') || '|' || created_at FROM subjects ORDER BY id";

TEST(Upgrade, From11KeepsEveryRowAndEndsWithTheLatestTables) {
  TempDir dir;
  const auto path = dir / "app.db";
  // Links its rows through foreign keys (organization 3, subjects 5 and 9, job 2, photo 7), so
  // both the foreign-key check on open and the delete checks at the end have references to follow.
  const std::string fill =
      "INSERT INTO organizations (id, name) VALUES (3, 'North High');"
      "INSERT INTO categories (id, organization_id, name) VALUES (4, 3, 'Varsity');"
      "INSERT INTO subcategories (id, category_id, name) VALUES (6, 4, 'Girls');"
      "INSERT INTO subjects (id, external_id, display_name, organization_id, category_id, "
      "  subcategory_id, thumbnail_path, jersey_number, aws_external_id, created_at) VALUES "
      "  (5, 'S5', 'Ada', 3, 4, 6, '/t/5.jpg', '12', 'aws-5', '2024-01-02 03:04:05'),"
      "  (9, 'S9', 'Bo', 3, NULL, NULL, NULL, NULL, NULL, '2024-02-03 04:05:06');"
      "INSERT INTO face_embeddings (id, subject_id, embedding) VALUES (1, 5, zeroblob(2048));"
      "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (2, 'J2', 'Game', 3);"
      "INSERT INTO job_assignments (job_id, subject_id, stamp_value) VALUES (2, 9, 'E9');"
      "INSERT INTO job_photos (id, job_id, file_path, detected_subject_id) "
      "  VALUES (7, 2, '/p/1.jpg', 5);"
      "INSERT INTO photo_subjects (photo_id, subject_id) VALUES (7, 9);"
      "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "  matched_subject_id) VALUES (7, 1, 2, 3, 4, zeroblob(2048), 5);"
      "INSERT INTO photo_ratings (file_path, rating) VALUES ('/p/1.jpg', 4);"
      "INSERT INTO settings (key, value) VALUES ('theme', 'dark');";
  Rows subjects_before;
  {
    auto pool = open_at_version(path, 11);
    auto w = pool->writer();
    w->exec(fill);
    // Taken at version 11 on the same connection, before the pool closes, so the comparison after
    // the upgrade is against the original rows.
    subjects_before = column(*w, kSubjectsDump);
  }
  auto pool = db::DbPool::open(path);  // the foreign-key check passes on the way
  auto w = pool->writer();
  EXPECT_EQ(db::user_version(*w), static_cast<int>(kLatest));
  // Every subject column, ids and timestamps included, reads the same after the upgrade as before
  // it.
  EXPECT_EQ(column(*w, kSubjectsDump), subjects_before);
  // Embeddings that existed before model_version was added come out as "unknown".
  EXPECT_EQ(column(*w, "SELECT subject_id || ':' || model_version FROM face_embeddings"),
            Rows{"5:unknown"});
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM job_assignments"), 1);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM photo_subjects"), 1);
  // Old detections get engine 'auraface' and keep their match to subject 5.
  EXPECT_EQ(column(*w, "SELECT matched_subject_id || ':' || engine FROM face_detections"),
            Rows{"5:auraface"});
  EXPECT_EQ(scalar(*w, "SELECT rating FROM photo_ratings"), 4);
  // The user's own theme row survives, and min_bbox_pct_of_largest is added with 0.6; key order
  // puts it before theme.
  EXPECT_EQ(column(*w,
                   "SELECT value FROM settings WHERE key IN ('theme', "
                   "'min_bbox_pct_of_largest') ORDER BY key"),
            (Rows{"0.6", "dark"}));
  for (const char* t : kDroppedTables) EXPECT_FALSE(has_table(*w, t)) << t;
  // The bindings table ends with exactly these five columns in this order; the source_ids form
  // used at version 13 is gone.
  EXPECT_EQ(column(*w, "SELECT name FROM pragma_table_info('folder_roster_bindings')"),
            (Rows{"folder_path", "roster_id", "cascade", "created_at", "updated_at"}));
  // Deletes cascade through the rebuilt subjects table; an assignment restricts the delete
  // of its subject until its job is gone.
  EXPECT_EQ(w->tryExec("DELETE FROM organizations WHERE id = 3") & 0xff, SQLITE_CONSTRAINT);
  w->exec("DELETE FROM jobs WHERE id = 2; DELETE FROM organizations WHERE id = 3");
  // Once the job is gone, deleting organization 3 empties subjects and, through them,
  // face_embeddings.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM subjects"), 0);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM face_embeddings"), 0);
}

TEST(Upgrade, RosterSourcesAndFirstBindingsAreDroppedAt14) {
  TempDir dir;
  // Fills the tables that migration 14 drops, plus a binding in the source_ids form.
  auto pool = upgrade(dir / "app.db", 13,
                      "INSERT INTO roster_sources (id, kind, name) VALUES (1, 'csv', 'old');"
                      "INSERT INTO roster_source_players (source_id, name) VALUES (1, 'P');"
                      "INSERT INTO folder_roster_bindings (folder_path, source_ids) "
                      "  VALUES ('/shoots', '[1]');");
  auto w = pool->writer();
  for (const char* t : kDroppedTables) EXPECT_FALSE(has_table(*w, t)) << t;
  // The binding is not carried into the new form: the table comes out empty.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM folder_roster_bindings"), 0);
}

TEST(Upgrade, TemplateRebuildAt19KeepsRostersAndClearsTemplateLinks) {
  TempDir dir;
  auto pool = upgrade(
      dir / "app.db", 18,
      "INSERT INTO roster_templates (id, name) VALUES (1, 'Basketball');"
      "INSERT INTO rosters (id, name, template_id, source_kind) VALUES (2, 'Game', 1, 'blank');"
      "INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (2, 'h12', 'Ada Lee');"
      "INSERT INTO roster_team_settings (roster_id, team_name, prefix) VALUES (2, 'Home', 'h');"
      "INSERT INTO folder_roster_bindings (folder_path, roster_id) VALUES ('/shoots', 2);"
      "INSERT INTO roster_code_sets (id, name) VALUES (3, 'Standard');"
      "INSERT INTO roster_code_set_rows (set_id, code) VALUES (3, 'x');"
      "INSERT INTO template_code_set_assignments (template_id, set_id) VALUES (1, 3);"
      "INSERT INTO folder_template_defaults (folder_path, template_id) VALUES ('/shoots', 1);");
  auto w = pool->writer();
  // Templates and both tables that point at them are emptied, while roster 2 keeps its row with
  // template_id set to NULL, and its rows, team settings, binding and code-set rows all stay.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_templates"), 0);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM template_code_set_assignments"), 0);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM folder_template_defaults"), 0);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM rosters WHERE id = 2 AND template_id IS NULL"), 1);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_rows"), 1);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_team_settings"), 1);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM folder_roster_bindings"), 1);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_code_set_rows"), 1);
  // A roster that existed before migration 21 reads back with the template-free defaults.
  EXPECT_EQ(column(*w,
                   "SELECT column_count || ' ' || columns_config_json || ' ' || "
                   "shortcode_structure || ' ' || shortcode_codes_json || ' ' || coach_code || "
                   "' ' || staff_code || ' ' || mlb_coach_position_based || ' ' || "
                   "mlb_coach_number_based FROM rosters"),
            Rows{R"(2 {} prefix ["h","a","",""] hc ac 1 0)"});
}

TEST(Upgrade, From21KeepsRostersAndCodeSets) {
  TempDir dir;
  // Starting after the template rebuild, nothing is cleared: the template keeps team_count 3, and
  // the roster keeps template_id 1 and column_count 4.
  auto pool = upgrade(
      dir / "app.db", 21,
      "INSERT INTO roster_templates (id, name, team_count) VALUES (1, 'Soccer', 3);"
      "INSERT INTO rosters (id, name, template_id, column_count) VALUES (2, 'Cup', 1, 4);"
      "INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (2, 'a7', 'Bo Kim');"
      "INSERT INTO roster_code_sets (id, name) VALUES (3, 'Standard');"
      "INSERT INTO roster_code_set_assignments (roster_id, set_id) VALUES (2, 3);");
  auto w = pool->writer();
  EXPECT_EQ(column(*w, "SELECT name || ':' || template_id || ':' || column_count FROM rosters"),
            Rows{"Cup:1:4"});
  EXPECT_EQ(scalar(*w, "SELECT team_count FROM roster_templates"), 3);
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_rows"), 1);
  // The code-set assignment to roster 2 survives as well.
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM roster_code_set_assignments"), 1);
}

TEST(Upgrade, From30SubjectRebuildKeepsIdsAndRelaxesUniqueness) {
  TempDir dir;
  auto pool = upgrade(
      dir / "app.db", 30,
      "INSERT INTO organizations (id, name) VALUES (1, 'o');"
      "INSERT INTO categories (id, organization_id, name) VALUES (10, 1, 'A'), (11, 1, 'B');"
      "INSERT INTO subjects (id, external_id, display_name, organization_id, category_id) "
      "  VALUES (40, 'S1', 'Ada', 1, 10), (77, 'S2', 'Bo', 1, NULL);"
      "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (5, 'J', 'Job', 1);"
      "INSERT INTO job_photos (id, job_id, file_path) VALUES (8, 5, '/p.jpg');"
      "INSERT INTO face_detections (photo_id, bbox_x, bbox_y, bbox_w, bbox_h, embedding, "
      "  matched_subject_id) VALUES (8, 0, 0, 1, 1, zeroblob(2048), 77);"
      "INSERT INTO settings (key, value) VALUES ('min_bbox_pct_of_largest', '0.25');");
  auto w = pool->writer();
  // Ids survive the rebuild, so the detection's matched_subject_id 77 still names Bo.
  EXPECT_EQ(column(*w, "SELECT id || ':' || external_id FROM subjects ORDER BY id"),
            (Rows{"40:S1", "77:S2"}));
  EXPECT_EQ(scalar(*w, "SELECT matched_subject_id FROM face_detections"), 77);
  EXPECT_EQ(column(*w, "SELECT value FROM settings WHERE key = 'min_bbox_pct_of_largest'"),
            Rows{"0.25"});  // migration 39 keeps an existing row

  // Builds the statement by concatenation, so cat and sub are SQL literals such as "NULL"; it
  // returns the extended code, which is why the checks compare with SQLITE_CONSTRAINT_UNIQUE.
  auto insert = [&](const std::string& ext, const std::string& cat, const std::string& sub) {
    return w->tryExec(
        "INSERT INTO subjects (external_id, display_name, organization_id, "
        "category_id, subcategory_id) VALUES ('" +
        ext + "', 'x', 1, " + cat + ", " + sub + ")");
  };
  EXPECT_EQ(insert("S1", "11", "NULL"), SQLITE_OK);  // same id, other category
  // A NULL category differs from category 10, so a third S1 also fits.
  EXPECT_EQ(insert("S1", "NULL", "NULL"), SQLITE_OK);
  // Same external_id and category as subject 40, with the same NULL subcategory, so it is
  // rejected.
  EXPECT_EQ(insert("S1", "10", "NULL"), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(insert("S2", "NULL", "NULL"), SQLITE_CONSTRAINT_UNIQUE);  // NULLs count as 0
  // Explicit zeros clash with subject 77's NULLs, which the uniqueness treats as 0 and 0.
  EXPECT_EQ(insert("S2", "0", "0"), SQLITE_CONSTRAINT_UNIQUE);
  // Exactly these six indexes remain on subjects after the rebuild, listed in name order.
  EXPECT_EQ(
      column(*w, "SELECT name FROM pragma_index_list('subjects') ORDER BY name"),
      (Rows{"idx_subjects_aws_external_id", "idx_subjects_category", "idx_subjects_jersey_number",
            "idx_subjects_org", "idx_subjects_subcategory", "idx_subjects_unique_ext_id"}));
}

TEST(Upgrade, JobTeamKitIsRebuiltAt38WithSeveralColoursPerCategory) {
  TempDir dir;
  auto pool =
      upgrade(dir / "app.db", 37,
              "INSERT INTO organizations (id, name) VALUES (1, 'o');"
              "INSERT INTO categories (id, organization_id, name) VALUES (2, 1, 'A');"
              "INSERT INTO jobs (id, external_id, name, organization_id) VALUES (3, 'J', 'Job', 1);"
              "INSERT INTO job_team_kit (job_id, category_id, rgb) VALUES (3, 2, 16711680);");
  auto w = pool->writer();
  EXPECT_EQ(scalar(*w, "SELECT count(*) FROM job_team_kit"), 0);  // first-form colours are lost
  // Existing jobs get team_color_filter_enabled = 0.
  EXPECT_EQ(scalar(*w, "SELECT team_color_filter_enabled FROM jobs"), 0);
  // Two colours for the same job and category are now accepted; only a repeat of the same job,
  // category and colour is refused.
  w->exec("INSERT INTO job_team_kit (job_id, category_id, rgb) VALUES (3, 2, 255), (3, 2, 65280)");
  EXPECT_EQ(w->tryExec("INSERT INTO job_team_kit (job_id, category_id, rgb) VALUES (3, 2, 255)"),
            SQLITE_CONSTRAINT_UNIQUE);
}

// Migration 42 records the preview settings with SQLite's CAST, not the derivative code's
// parser: "800" stays 800 and text that is no number becomes 0.
TEST(Upgrade, From41RecordsPreviewSettingsOnExistingDerivatives) {
  struct Case {
    const char* settings;  // inserted before the upgrade
    const char* preview;   // gen_dim:gen_quality of the preview row afterwards
  };
  // With no row, the defaults 2048 and 80 apply; a NULL value counts like no row, so the fourth
  // case keeps dim 2048 and, having no quality row, quality 80.
  const Case cases[] = {
      {"", "2048:80"},
      {"('catalog_preview_dim', '1600'), ('catalog_preview_quality', '85')", "1600:85"},
      {"('catalog_preview_dim', '800'), ('catalog_preview_quality', 'high')", "800:0"},
      {"('catalog_preview_dim', NULL)", "2048:80"},
  };
  for (const auto& c : cases) {
    // A fresh folder per case keeps each file's settings from reaching the next case.
    TempDir dir;
    std::string fill =
        "INSERT INTO cat_assets (id, content_hash) VALUES (1, 'h');"
        "INSERT INTO cat_derivatives (asset_id, kind, file_path) VALUES "
        "  (1, 'preview', '/d/p.jpg'), (1, 'thumb', '/d/t.jpg'), (1, 'browse', '/d/b.jpg');";
    // An empty settings string means no settings rows are inserted; *c.settings tests its first
    // character.
    if (*c.settings) fill += std::string("INSERT INTO settings (key, value) VALUES ") + c.settings;
    auto pool = upgrade(dir / "app.db", 41, fill);
    auto w = pool->writer();
    // Only the preview row follows the settings: browse stays NULL:NULL, and thumb gets 512:80 in
    // every case.
    EXPECT_EQ(column(*w,
                     "SELECT kind || '=' || coalesce(gen_dim, 'NULL') || ':' || "
                     "coalesce(gen_quality, 'NULL') FROM cat_derivatives ORDER BY kind"),
              (Rows{"browse=NULL:NULL", std::string("preview=") + c.preview, "thumb=512:80"}))
        << c.settings;
  }
}

// Constraints of the latest schema that the commands rely on.
TEST(Upgrade, LatestSchemaConstraints) {
  TempDir dir;
  // Opened fresh, so the file is built straight to the latest schema rather than upgraded.
  auto pool = db::DbPool::open(dir / "app.db");
  auto w = pool->writer();
  // Base rows the cases lean on: the 'Home' code set, roster 2, and roster_row h1 in roster 1.
  w->exec(
      "INSERT INTO rosters (id, name) VALUES (1, 'A'), (2, 'B');"
      "INSERT INTO roster_code_sets (id, name) VALUES (1, 'Home');"
      "INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (1, 'h1', 'x');");
  struct Case {
    const char* sql;
    int want;
  };
  // Templates accept team_count 4 but not 5 and column_count 6 but not 1, and they refuse
  // shortcode_structure 'mid', which rosters accept; code-set names clash regardless of case
  // ('home' against 'Home'), yet code-set row codes and roster shortcodes are case-sensitive ('a'
  // beside 'A', 'H1' beside 'h1'); shortcodes are unique only within one roster, and roster 99
  // does not exist.
  const Case cases[] = {
      {"INSERT INTO roster_templates (name, team_count) VALUES ('t', 5)", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO roster_templates (name, column_count) VALUES ('t', 1)",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO roster_templates (name, shortcode_structure) VALUES ('t', 'mid')",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO roster_templates (name, team_count, column_count) VALUES ('t', 4, 6)",
       SQLITE_OK},
      {"INSERT INTO rosters (name, column_count, shortcode_structure) VALUES ('r', 7, 'mid')",
       SQLITE_OK},
      {"INSERT INTO rosters (name, source_kind) VALUES ('r', 'csv')", SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO roster_code_sets (name) VALUES ('home')", SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO roster_code_sets (name, column_count) VALUES ('Six', 7)",
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO roster_code_set_rows (set_id, code) VALUES (1, 'a'), (1, 'A')", SQLITE_OK},
      {"INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (1, 'h1', 'y')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (2, 'h1', 'y')",
       SQLITE_OK},
      {"INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (1, 'H1', 'y')",
       SQLITE_OK},
      {"INSERT INTO roster_rows (roster_id, shortcode, full_name) VALUES (99, 'z', 'y')",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  // All cases share one connection, so each successful insert stays in the file for the cases
  // after it.
  for (const auto& c : cases) EXPECT_EQ(w->tryExec(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace tessary::testing
