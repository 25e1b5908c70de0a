// Migrations 12-21: rosters, roster templates, code sets and their bindings to folders.
// Migrations 12, 13, 15 and 16 create tables that 14 and 17 drop again; they stay because
// a file may sit at any of those versions, and each script must run exactly as released.
#include "db/migrations.h"

namespace tessary::db {
namespace {

// CHECK limits kind to the two listed values. params defaults to an empty JSON object. Players are
// deleted with their source. The (source_id, team) index also serves lookups by source alone,
// because source_id is its leading column.
constexpr std::string_view k012 = R"sql(
CREATE TABLE roster_sources (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL CHECK (kind IN ('lorvex', 'csv')),
  name TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  auto_update INTEGER NOT NULL DEFAULT 0,
  last_fetched_at TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE roster_source_players (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_id INTEGER NOT NULL REFERENCES roster_sources(id) ON DELETE CASCADE,
  jersey TEXT,
  name TEXT NOT NULL,
  position TEXT,
  team TEXT,
  conf TEXT,
  league TEXT
);
CREATE INDEX idx_roster_source_players_source ON roster_source_players(source_id);
CREATE INDEX idx_roster_source_players_team ON roster_source_players(source_id, team);
)sql";

// Bindings are keyed by folder path, and the source ids are kept as a JSON text list with no
// foreign key, so deleting a source leaves bindings unchanged.
constexpr std::string_view k013 = R"sql(
CREATE TABLE folder_roster_bindings (
  folder_path TEXT PRIMARY KEY,
  source_ids TEXT NOT NULL DEFAULT '[]',
  cascade INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Drops the three earlier roster tables without carrying over their data. The bindings are dropped
// first, because the new folder_roster_bindings reuses that name. Rosters lose their template link
// (NULL) when the template is deleted, and CHECK limits source_kind to the five listed values.
// Team names are unique within a roster, and so are row shortcodes. A folder is now bound to
// exactly one roster and its binding is deleted with that roster.
constexpr std::string_view k014 = R"sql(
DROP TABLE IF EXISTS folder_roster_bindings;
DROP TABLE IF EXISTS roster_source_players;
DROP TABLE IF EXISTS roster_sources;

CREATE TABLE roster_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT,
  columns_json TEXT NOT NULL DEFAULT '{}',
  shortcode_pattern TEXT NOT NULL DEFAULT '{team_prefix}{jersey}',
  default_params TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_roster_templates_name ON roster_templates(name);

CREATE TABLE rosters (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  template_id INTEGER REFERENCES roster_templates(id) ON DELETE SET NULL,
  league TEXT,
  teams_json TEXT NOT NULL DEFAULT '[]',
  source_kind TEXT NOT NULL DEFAULT 'lorv'
    CHECK (source_kind IN ('lorv', 'detached_lorv', 'tsv', 'xlsx', 'blank')),
  source_file TEXT,
  auto_update INTEGER NOT NULL DEFAULT 0,
  last_fetched_at TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_rosters_template ON rosters(template_id);

CREATE TABLE roster_team_settings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  roster_id INTEGER NOT NULL REFERENCES rosters(id) ON DELETE CASCADE,
  team_name TEXT NOT NULL,
  prefix TEXT NOT NULL DEFAULT '',
  suffix TEXT NOT NULL DEFAULT '',
  sort_index INTEGER NOT NULL DEFAULT 0,
  UNIQUE (roster_id, team_name)
);
CREATE INDEX idx_roster_team_settings_roster ON roster_team_settings(roster_id);

CREATE TABLE roster_rows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  roster_id INTEGER NOT NULL REFERENCES rosters(id) ON DELETE CASCADE,
  shortcode TEXT NOT NULL,
  first_name TEXT,
  last_name TEXT,
  full_name TEXT NOT NULL,
  jersey TEXT,
  position TEXT,
  team TEXT,
  conf TEXT,
  league TEXT,
  prefix TEXT NOT NULL DEFAULT '',
  suffix TEXT NOT NULL DEFAULT '',
  custom_json TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  UNIQUE (roster_id, shortcode)
);
CREATE INDEX idx_roster_rows_roster ON roster_rows(roster_id);
CREATE INDEX idx_roster_rows_team ON roster_rows(roster_id, team);

CREATE TABLE folder_roster_bindings (
  folder_path TEXT PRIMARY KEY,
  roster_id INTEGER NOT NULL REFERENCES rosters(id) ON DELETE CASCADE,
  cascade INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_folder_roster_bindings_roster ON folder_roster_bindings(roster_id);
)sql";

// COLLATE NOCASE on code makes the UNIQUE constraint compare case-insensitively for ASCII letters,
// so 'AB' and 'ab' cannot both be stored. CHECK limits source to the three listed values.
constexpr std::string_view k015 = R"sql(
CREATE TABLE roster_custom_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code TEXT NOT NULL UNIQUE COLLATE NOCASE,
  value TEXT NOT NULL,
  description TEXT,
  category TEXT,
  source TEXT NOT NULL DEFAULT 'local' CHECK (source IN ('local', 'lorv_standard', 'import')),
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_roster_custom_codes_category ON roster_custom_codes(category);
CREATE INDEX idx_roster_custom_codes_source ON roster_custom_codes(source);
)sql";

// One row per template and code pair, removed when either side is deleted. Scripts 17 drops it
// again together with the codes table.
constexpr std::string_view k016 = R"sql(
CREATE TABLE template_code_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  template_id INTEGER NOT NULL REFERENCES roster_templates(id) ON DELETE CASCADE,
  code_id INTEGER NOT NULL REFERENCES roster_custom_codes(id) ON DELETE CASCADE,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (template_id, code_id)
);
CREATE INDEX idx_template_code_assignments_template ON template_code_assignments(template_id);
CREATE INDEX idx_template_code_assignments_code ON template_code_assignments(code_id);
)sql";

// Replaces single codes with code sets. The assignments table is dropped before the codes table it
// points at, and nothing from either is carried over. Set names are unique regardless of ASCII
// case, and column_count must lie between 2 and 6, matching code plus col_b through col_f. A code
// is unique within its set; that column has no NOCASE collation, so 'AB' and 'ab' may both appear
// there.
constexpr std::string_view k017 = R"sql(
DROP TABLE IF EXISTS template_code_assignments;
DROP TABLE IF EXISTS roster_custom_codes;

CREATE TABLE roster_code_sets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  column_count INTEGER NOT NULL DEFAULT 2 CHECK (column_count BETWEEN 2 AND 6),
  description TEXT,
  source TEXT NOT NULL DEFAULT 'local' CHECK (source IN ('local', 'lorv_standard', 'import')),
  source_file TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_roster_code_sets_source ON roster_code_sets(source);

CREATE TABLE roster_code_set_rows (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  set_id INTEGER NOT NULL REFERENCES roster_code_sets(id) ON DELETE CASCADE,
  code TEXT NOT NULL,
  col_b TEXT,
  col_c TEXT,
  col_d TEXT,
  col_e TEXT,
  col_f TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  UNIQUE (set_id, code)
);
CREATE INDEX idx_roster_code_set_rows_set ON roster_code_set_rows(set_id);

CREATE TABLE template_code_set_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  template_id INTEGER NOT NULL REFERENCES roster_templates(id) ON DELETE CASCADE,
  set_id INTEGER NOT NULL REFERENCES roster_code_sets(id) ON DELETE CASCADE,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (template_id, set_id)
);
CREATE INDEX idx_template_code_set_assignments_template
  ON template_code_set_assignments(template_id);
CREATE INDEX idx_template_code_set_assignments_set ON template_code_set_assignments(set_id);
)sql";

// At most one default template per folder path, and the row is removed when its template is
// deleted.
constexpr std::string_view k018 = R"sql(
CREATE TABLE folder_template_defaults (
  folder_path TEXT PRIMARY KEY,
  template_id INTEGER NOT NULL REFERENCES roster_templates(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_folder_template_defaults_template ON folder_template_defaults(template_id);
)sql";

// Foreign keys are off while migrating, so dropping the old templates would cascade
// nothing: the rows that point at them are cleared here first.
constexpr std::string_view k019 = R"sql(
UPDATE rosters SET template_id = NULL WHERE template_id IS NOT NULL;
DELETE FROM folder_template_defaults;
DELETE FROM template_code_set_assignments;
DROP TABLE roster_templates;

CREATE TABLE roster_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT,
  league TEXT,
  team_count INTEGER NOT NULL DEFAULT 2 CHECK (team_count BETWEEN 1 AND 4),
  column_count INTEGER NOT NULL DEFAULT 2 CHECK (column_count BETWEEN 2 AND 6),
  columns_config_json TEXT NOT NULL DEFAULT '{}',
  shortcode_structure TEXT NOT NULL DEFAULT 'prefix'
    CHECK (shortcode_structure IN ('none', 'prefix', 'suffix')),
  shortcode_codes_json TEXT NOT NULL DEFAULT '["h","a","",""]',
  coach_code TEXT NOT NULL DEFAULT 'hc',
  staff_code TEXT NOT NULL DEFAULT 'ac',
  mlb_coach_position_based INTEGER NOT NULL DEFAULT 1,
  mlb_coach_number_based INTEGER NOT NULL DEFAULT 0,
  default_teams_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_roster_templates_name ON roster_templates(name);
)sql";

// One row per roster and code set pair, removed when either side is deleted.
constexpr std::string_view k020 = R"sql(
CREATE TABLE roster_code_set_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  roster_id INTEGER NOT NULL REFERENCES rosters(id) ON DELETE CASCADE,
  set_id INTEGER NOT NULL REFERENCES roster_code_sets(id) ON DELETE CASCADE,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (roster_id, set_id)
);
CREATE INDEX idx_roster_code_set_assignments_roster ON roster_code_set_assignments(roster_id);
CREATE INDEX idx_roster_code_set_assignments_set ON roster_code_set_assignments(set_id);
)sql";

// The roster's own copy of the template settings; unlike the template's columns these
// carry no CHECK constraints.
constexpr std::string_view k021 = R"sql(
ALTER TABLE rosters ADD COLUMN column_count INTEGER NOT NULL DEFAULT 2;
ALTER TABLE rosters ADD COLUMN columns_config_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE rosters ADD COLUMN shortcode_structure TEXT NOT NULL DEFAULT 'prefix';
ALTER TABLE rosters ADD COLUMN shortcode_codes_json TEXT NOT NULL DEFAULT '["h","a","",""]';
ALTER TABLE rosters ADD COLUMN coach_code TEXT NOT NULL DEFAULT 'hc';
ALTER TABLE rosters ADD COLUMN staff_code TEXT NOT NULL DEFAULT 'ac';
ALTER TABLE rosters ADD COLUMN mlb_coach_position_based INTEGER NOT NULL DEFAULT 1;
ALTER TABLE rosters ADD COLUMN mlb_coach_number_based INTEGER NOT NULL DEFAULT 0;
)sql";

}  // namespace

// These ten scripts become versions 12 to 21 only when appended right after the 11 core scripts,
// in exactly this order.
void append_roster_migrations(std::vector<std::string_view>& out) {
  out.insert(out.end(), {k012, k013, k014, k015, k016, k017, k018, k019, k020, k021});
}

}  // namespace tessary::db
