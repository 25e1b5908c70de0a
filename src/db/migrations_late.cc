// Migrations 22-42: delivery tables, the photo index, crops, colour samples and team kit
// colours, further detection and job columns, the rebuild of subjects with a relaxed
// uniqueness rule, and the tables of the offline photo catalog.
#include "db/migrations.h"

namespace tessary::db {
namespace {

// A send keeps its own copy of the destination's name and host. When the destination is deleted,
// destination_id becomes NULL and the history still shows where files went. The destination stores
// only a password_present flag, with no password column. The descending index on started_at serves
// newest-first listings.
constexpr std::string_view k022 = R"sql(
CREATE TABLE ftp_destinations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 21,
  username TEXT NOT NULL DEFAULT '',
  remote_path TEXT NOT NULL DEFAULT '/',
  max_long_edge INTEGER NOT NULL DEFAULT 0,
  jpeg_quality INTEGER NOT NULL DEFAULT 85,
  embed_metadata INTEGER NOT NULL DEFAULT 1,
  password_present INTEGER NOT NULL DEFAULT 0,
  last_tested_at TEXT,
  last_test_ok INTEGER NOT NULL DEFAULT 0,
  last_test_error TEXT,
  sort_index INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE ftp_sends (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  destination_id INTEGER REFERENCES ftp_destinations(id) ON DELETE SET NULL,
  destination_name TEXT NOT NULL,
  destination_host TEXT NOT NULL,
  file_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  failure_count INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'running',
  error TEXT,
  file_paths_json TEXT NOT NULL DEFAULT '[]',
  started_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  finished_at TEXT
);
CREATE INDEX idx_ftp_sends_destination ON ftp_sends(destination_id);
CREATE INDEX idx_ftp_sends_started ON ftp_sends(started_at DESC);
)sql";

// NOT NULL with a default, so every existing send gets an empty JSON array instead of failing the
// ALTER.
constexpr std::string_view k023 = R"sql(
ALTER TABLE ftp_sends ADD COLUMN outcomes_json TEXT NOT NULL DEFAULT '[]';
)sql";

// Existing destinations get no watermark image path, and the position, opacity and scale defaults
// shown here.
constexpr std::string_view k024 = R"sql(
ALTER TABLE ftp_destinations ADD COLUMN watermark_image_path TEXT;
ALTER TABLE ftp_destinations ADD COLUMN watermark_position TEXT NOT NULL DEFAULT 'bottom-right';
ALTER TABLE ftp_destinations ADD COLUMN watermark_opacity INTEGER NOT NULL DEFAULT 80;
ALTER TABLE ftp_destinations ADD COLUMN watermark_scale_pct INTEGER NOT NULL DEFAULT 20;
)sql";

// Rows are keyed by file path with no foreign key to job_photos, so indexed photos do not need to
// belong to a job. Each root path gets one row holding its photo count and the time it was last
// indexed.
constexpr std::string_view k025 = R"sql(
CREATE TABLE photo_index (
  file_path TEXT PRIMARY KEY,
  mtime INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  capture_at INTEGER,
  persons_lc TEXT,
  keywords_lc TEXT,
  title_lc TEXT,
  headline_lc TEXT,
  description_lc TEXT,
  persons TEXT,
  keywords TEXT,
  title TEXT,
  headline TEXT,
  description TEXT,
  indexed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_photo_index_capture_at ON photo_index(capture_at);
CREATE INDEX idx_photo_index_mtime ON photo_index(mtime);

CREATE TABLE photo_index_roots (
  root_path TEXT PRIMARY KEY,
  last_indexed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  photo_count INTEGER NOT NULL DEFAULT 0
);
)sql";

// One crop per file path. Without explicit values a row holds a crop at 0,0 with width and height
// 1 and no rotation; all values are REAL, so fractions are allowed.
constexpr std::string_view k026 = R"sql(
CREATE TABLE photo_crops (
  file_path TEXT PRIMARY KEY,
  crop_x REAL NOT NULL DEFAULT 0,
  crop_y REAL NOT NULL DEFAULT 0,
  crop_w REAL NOT NULL DEFAULT 1,
  crop_h REAL NOT NULL DEFAULT 1,
  rotation_deg REAL NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

// Colour samples belong to a category and go with it. Deleting the detection a sample came from
// keeps the sample with a NULL link. The colour is stored as one integer.
constexpr std::string_view k027 = R"sql(
CREATE TABLE category_color_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  color_rgb INTEGER NOT NULL,
  face_detection_id INTEGER REFERENCES face_detections(id) ON DELETE SET NULL,
  source TEXT NOT NULL DEFAULT 'auto_approved',
  sampled_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_color_samples_category ON category_color_samples(category_id);
CREATE INDEX idx_color_samples_sampled_at ON category_color_samples(sampled_at);
)sql";

// The new detection columns are nullable, so existing detections get NULL. The new job columns are
// NOT NULL with defaults, so existing jobs start with zero counters and thresholds of 0.40 and
// 0.30.
constexpr std::string_view k028 = R"sql(
ALTER TABLE face_detections ADD COLUMN match_source_cascade TEXT;
ALTER TABLE face_detections ADD COLUMN aws_person_subject_id INTEGER
  REFERENCES subjects(id) ON DELETE SET NULL;
ALTER TABLE face_detections ADD COLUMN aws_similarity REAL;
ALTER TABLE face_detections ADD COLUMN aws_external_id TEXT;
ALTER TABLE face_detections ADD COLUMN adaface_top_similarity REAL;
CREATE INDEX idx_face_detections_match_source_cascade ON face_detections(match_source_cascade);
ALTER TABLE jobs ADD COLUMN cascade_aws_calls_made INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN cascade_aws_calls_skipped_high INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN cascade_aws_calls_skipped_low INTEGER NOT NULL DEFAULT 0;
ALTER TABLE jobs ADD COLUMN cascade_high_threshold REAL NOT NULL DEFAULT 0.40;
ALTER TABLE jobs ADD COLUMN cascade_low_threshold REAL NOT NULL DEFAULT 0.30;
ALTER TABLE jobs ADD COLUMN cascade_apple_vision_ocr_hits INTEGER NOT NULL DEFAULT 0;
)sql";

// Released without a schema change; it keeps its number so later versions line up.
constexpr std::string_view k029 = R"sql(
-- no schema change
)sql";

// ADD COLUMN with NOT NULL needs a default, so every embedding stored before this version is
// marked 'unknown'.
constexpr std::string_view k030 = R"sql(
ALTER TABLE face_embeddings ADD COLUMN model_version TEXT NOT NULL DEFAULT 'unknown';
CREATE INDEX idx_face_embeddings_model_version ON face_embeddings(model_version);
)sql";

// One row per photo and person name; the same name twice on one photo is refused. The resolved
// subject becomes NULL when that subject is deleted. Both new detection flags start at 0 for
// existing rows.
constexpr std::string_view k031 = R"sql(
CREATE TABLE photo_iptc_persons (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  photo_id INTEGER NOT NULL REFERENCES job_photos(id) ON DELETE CASCADE,
  iptc_name TEXT NOT NULL,
  resolved_subject_id INTEGER REFERENCES subjects(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (photo_id, iptc_name)
);
CREATE INDEX idx_photo_iptc_persons_photo ON photo_iptc_persons(photo_id);
CREATE INDEX idx_photo_iptc_persons_subject ON photo_iptc_persons(resolved_subject_id);
ALTER TABLE face_detections ADD COLUMN ocr_miss_visible_jersey INTEGER NOT NULL DEFAULT 0;
ALTER TABLE face_detections ADD COLUMN excluded_from_calibration INTEGER NOT NULL DEFAULT 0;
)sql";

// The same two flags, now per photo, also starting at 0 for existing rows.
constexpr std::string_view k032 = R"sql(
ALTER TABLE job_photos ADD COLUMN ocr_miss_visible_jersey INTEGER NOT NULL DEFAULT 0;
ALTER TABLE job_photos ADD COLUMN excluded_from_calibration INTEGER NOT NULL DEFAULT 0;
)sql";

// Rebuilds subjects without the table-level UNIQUE (organization_id, external_id): an
// external id is now unique per organization, category and subcategory. Every id is kept,
// so the rows of other tables that point at subjects stay valid.
constexpr std::string_view k033 = R"sql(
PRAGMA defer_foreign_keys = ON;

CREATE TABLE subjects_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  external_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  organization_id INTEGER NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  grade_or_year TEXT,
  team_or_group TEXT,
  is_staff INTEGER NOT NULL DEFAULT 0,
  notes TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL,
  subcategory_id INTEGER REFERENCES subcategories(id) ON DELETE SET NULL,
  thumbnail_path TEXT,
  jersey_number TEXT,
  aws_external_id TEXT
);

INSERT INTO subjects_new (
  id, external_id, display_name, organization_id, grade_or_year, team_or_group, is_staff,
  notes, created_at, updated_at, category_id, subcategory_id, thumbnail_path, jersey_number,
  aws_external_id)
SELECT
  id, external_id, display_name, organization_id, grade_or_year, team_or_group, is_staff,
  notes, created_at, updated_at, category_id, subcategory_id, thumbnail_path, jersey_number,
  aws_external_id
FROM subjects;

DROP TABLE subjects;
ALTER TABLE subjects_new RENAME TO subjects;

CREATE INDEX idx_subjects_org ON subjects(organization_id);
CREATE INDEX idx_subjects_category ON subjects(category_id);
CREATE INDEX idx_subjects_subcategory ON subjects(subcategory_id);
CREATE INDEX idx_subjects_jersey_number ON subjects(jersey_number)
  WHERE jersey_number IS NOT NULL;
CREATE UNIQUE INDEX idx_subjects_aws_external_id ON subjects(aws_external_id)
  WHERE aws_external_id IS NOT NULL;
CREATE UNIQUE INDEX idx_subjects_unique_ext_id ON subjects(
  organization_id, COALESCE(category_id, 0), COALESCE(subcategory_id, 0), external_id);
)sql";

// Both columns are nullable, so existing detections read as not confirmed.
constexpr std::string_view k034 = R"sql(
ALTER TABLE face_detections ADD COLUMN confirmed_at TEXT;
ALTER TABLE face_detections ADD COLUMN confirmed_threshold REAL;
)sql";

// No column here has REFERENCES, so log rows stay after the jobs, photos, detections or subjects
// they name are deleted. agree is 0 unless written otherwise.
constexpr std::string_view k035 = R"sql(
CREATE TABLE match_shadow_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL,
  photo_id INTEGER NOT NULL,
  detection_id INTEGER,
  old_subject_id INTEGER,
  old_score REAL,
  old_source TEXT,
  old_embedding_id INTEGER,
  new_subject_id INTEGER,
  new_score REAL,
  new_source TEXT,
  agree INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_shadow_job ON match_shadow_log(job_id);
CREATE INDEX idx_shadow_photo ON match_shadow_log(photo_id);
)sql";

// Existing destinations get secure set to 0.
constexpr std::string_view k036 = R"sql(
ALTER TABLE ftp_destinations ADD COLUMN secure INTEGER NOT NULL DEFAULT 0;
)sql";

// This first form allows one colour per job and category. The filter switch on jobs is off by
// default, and it stays in place when k038 rebuilds only this table.
constexpr std::string_view k037 = R"sql(
CREATE TABLE job_team_kit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  rgb INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (job_id, category_id)
);
CREATE INDEX idx_job_team_kit_job ON job_team_kit(job_id);
ALTER TABLE jobs ADD COLUMN team_color_filter_enabled INTEGER NOT NULL DEFAULT 0;
)sql";

// Several colours per category of a job; the colours of the first form are not kept.
constexpr std::string_view k038 = R"sql(
DROP TABLE IF EXISTS job_team_kit;
CREATE TABLE job_team_kit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  rgb INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (job_id, category_id, rgb)
);
CREATE INDEX idx_job_team_kit_job ON job_team_kit(job_id);
)sql";

// Seeds one setting only if the key is absent. The value is stored as the text '0.6'.
constexpr std::string_view k039 = R"sql(
INSERT INTO settings (key, value) VALUES ('min_bbox_pct_of_largest', '0.6')
  ON CONFLICT(key) DO NOTHING;
)sql";

// The offline catalog. An asset is unique by content hash, so identical content found in several
// places is one asset with several file instances. An instance is unique per volume and relative
// path, and a volume is unique by its uuid. Deleting an asset removes its instances and
// derivatives, and deleting a volume removes its instances. Each asset has at most one derivative
// of each kind.
constexpr std::string_view k040 = R"sql(
CREATE TABLE cat_volumes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_uuid TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  mount_path TEXT,
  total_bytes INTEGER,
  last_seen_at TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE cat_assets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  content_hash TEXT NOT NULL UNIQUE,
  capture_at INTEGER,
  width INTEGER,
  height INTEGER,
  rating INTEGER NOT NULL DEFAULT 0,
  color_label TEXT,
  keywords TEXT,
  people TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_cat_assets_capture ON cat_assets(capture_at);

CREATE TABLE cat_file_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id INTEGER NOT NULL REFERENCES cat_assets(id) ON DELETE CASCADE,
  volume_id INTEGER NOT NULL REFERENCES cat_volumes(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  filename TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT 'original',
  verified_at TEXT,
  UNIQUE (volume_id, rel_path)
);
CREATE INDEX idx_cat_instances_asset ON cat_file_instances(asset_id);
CREATE INDEX idx_cat_instances_volume ON cat_file_instances(volume_id);
CREATE INDEX idx_cat_instances_filename ON cat_file_instances(filename);

CREATE TABLE cat_derivatives (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id INTEGER NOT NULL REFERENCES cat_assets(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  file_path TEXT NOT NULL,
  bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (asset_id, kind)
);
)sql";

// The composite index leads with asset_id, so it can also answer lookups by asset alone. ANALYZE
// stores table statistics that SQLite's query planner reads; here it runs inside the migration
// transaction.
constexpr std::string_view k041 = R"sql(
CREATE INDEX idx_cat_instances_asset_volume_path
  ON cat_file_instances(asset_id, volume_id, rel_path);
ANALYZE;
)sql";

// Records the settings existing previews were made with. This takes the settings with a
// plain CAST, while the derivative code parses and clamps them (db/setting_values.h): a
// stored "800" is recorded here as 800 although previews are made at 1024, and text that
// is no number becomes 0. The script stays as released; such rows only count as made
// with other settings, so a later regeneration remakes them.
constexpr std::string_view k042 = R"sql(
ALTER TABLE cat_derivatives ADD COLUMN gen_dim INTEGER;
ALTER TABLE cat_derivatives ADD COLUMN gen_quality INTEGER;
UPDATE cat_derivatives SET
  gen_dim = CAST(COALESCE(
    (SELECT value FROM settings WHERE key = 'catalog_preview_dim'), '2048') AS INTEGER),
  gen_quality = CAST(COALESCE(
    (SELECT value FROM settings WHERE key = 'catalog_preview_quality'), '80') AS INTEGER)
WHERE kind = 'preview';
UPDATE cat_derivatives SET gen_dim = 512, gen_quality = 80 WHERE kind = 'thumb';
)sql";

}  // namespace

// These 21 scripts become versions 22 to 42 only when appended after the 21 core and roster
// scripts. k029 holds its place, so removing it would shift every later number.
void append_late_migrations(std::vector<std::string_view>& out) {
  out.insert(out.end(), {k022, k023, k024, k025, k026, k027, k028, k029, k030, k031, k032,
                         k033, k034, k035, k036, k037, k038, k039, k040, k041, k042});
}

}  // namespace tessary::db
