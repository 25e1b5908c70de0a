// Migrations 1-11: organizations, subjects, jobs, assignments, photos, face embeddings and
// detections, categories, ratings and the settings table with its first seeds.
#include "db/migrations.h"

namespace tessary::db {
namespace {

// The base schema. Organizations own subjects and jobs, and deleting an organization removes both.
// A job assignment links a subject to a job, and its stamp value is unique within that job. A
// subject that still has assignments cannot be deleted (RESTRICT). When a subject goes, a photo's
// detected subject becomes NULL. The settings seeds store their numbers as text. The stamp
// template passes through json(), which stops the script on malformed JSON and stores the text
// minified. The plain INSERT cannot clash because the settings table was created empty just above.
constexpr std::string_view k001 = R"sql(
CREATE TABLE organizations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  org_type TEXT,
  notes TEXT,
  stamp_templates TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE subjects (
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
  UNIQUE (organization_id, external_id)
);
CREATE INDEX idx_subjects_org ON subjects(organization_id);

CREATE TABLE face_embeddings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  subject_id INTEGER NOT NULL REFERENCES subjects(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL,
  source_image_path TEXT,
  quality_score REAL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_embeddings_subject ON face_embeddings(subject_id);

CREATE TABLE jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  external_id TEXT NOT NULL,
  name TEXT NOT NULL,
  organization_id INTEGER NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  shoot_date TEXT,
  status TEXT NOT NULL DEFAULT 'draft',
  source_folder TEXT,
  notes TEXT,
  stamp_templates TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  completed_at TEXT,
  UNIQUE (organization_id, external_id)
);
CREATE INDEX idx_jobs_org ON jobs(organization_id);
CREATE INDEX idx_jobs_status ON jobs(status);

CREATE TABLE job_assignments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  subject_id INTEGER NOT NULL REFERENCES subjects(id) ON DELETE RESTRICT,
  stamp_value TEXT NOT NULL,
  secondary_code TEXT,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (job_id, subject_id),
  UNIQUE (job_id, stamp_value)
);
CREATE INDEX idx_assignments_job ON job_assignments(job_id);
CREATE INDEX idx_assignments_subject ON job_assignments(subject_id);

CREATE TABLE job_photos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  file_path TEXT NOT NULL,
  file_hash TEXT,
  detected_subject_id INTEGER REFERENCES subjects(id) ON DELETE SET NULL,
  match_confidence REAL,
  stamped_values TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  error_message TEXT,
  processed_at TEXT
);
CREATE INDEX idx_photos_job ON job_photos(job_id);
CREATE INDEX idx_photos_status ON job_photos(status);
CREATE INDEX idx_photos_hash ON job_photos(file_hash);

CREATE TABLE api_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  call_type TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 1,
  cost_cents INTEGER,
  synced INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

INSERT INTO settings (key, value) VALUES
  ('default_stamp_templates', json('{
    "version": 1,
    "joiner": "; ",
    "fields": [
      {"target": "UserComment", "template": "{event_id}", "enabled": true},
      {"target": "Keywords", "template": "{person_name}, {team}, {organization}", "enabled": true},
      {"target": "Caption-Abstract", "template": "{person_name} - {team} - {shoot_date}", "enabled": false},
      {"target": "PersonInImage", "template": "{person_name}", "enabled": true}
    ]
  }')),
  ('match_threshold', '0.65'),
  ('auto_stamp_threshold', '0.85'),
  ('vps_base_url', 'https://api.morvane.example');
)sql";

// Lets a photo carry several subjects: one row per photo and subject pair. The row is removed when
// either the photo or the subject is deleted, and rows without an explicit source count as
// 'manual'.
constexpr std::string_view k002 = R"sql(
CREATE TABLE photo_subjects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  photo_id INTEGER NOT NULL REFERENCES job_photos(id) ON DELETE CASCADE,
  subject_id INTEGER NOT NULL REFERENCES subjects(id) ON DELETE CASCADE,
  confidence REAL,
  source TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (photo_id, subject_id)
);
CREATE INDEX idx_photo_subjects_photo ON photo_subjects(photo_id);
CREATE INDEX idx_photo_subjects_subject ON photo_subjects(subject_id);
)sql";

// Changes a stored status value in existing rows only. On a file created at this version the table
// is empty, so nothing changes.
constexpr std::string_view k003 = R"sql(
UPDATE job_photos SET status = 'embedded' WHERE status = 'stamped';
)sql";

// One row per face found in a photo, with its box and its own embedding. The row goes with the
// photo, and its matched subject becomes NULL when that subject is deleted. ON CONFLICT DO NOTHING
// keeps any value already stored under these keys, so re-seeding never overwrites a user's
// setting.
constexpr std::string_view k004 = R"sql(
CREATE TABLE face_detections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  photo_id INTEGER NOT NULL REFERENCES job_photos(id) ON DELETE CASCADE,
  bbox_x REAL NOT NULL,
  bbox_y REAL NOT NULL,
  bbox_w REAL NOT NULL,
  bbox_h REAL NOT NULL,
  embedding BLOB NOT NULL,
  quality REAL,
  matched_subject_id INTEGER REFERENCES subjects(id) ON DELETE SET NULL,
  match_confidence REAL,
  match_source TEXT NOT NULL DEFAULT 'auto',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_face_detections_photo ON face_detections(photo_id);
CREATE INDEX idx_face_detections_subject ON face_detections(matched_subject_id);
CREATE INDEX idx_face_detections_status ON face_detections(match_source);

INSERT INTO settings (key, value) VALUES ('vps_api_key', ''), ('detect_status', 'idle')
  ON CONFLICT(key) DO NOTHING;
)sql";

// Categories are per organization with unique names, and subcategories are per category. Existing
// subjects get NULL in both new columns, so they start with no category. Deleting a category or
// subcategory sets those columns back to NULL rather than deleting subjects.
constexpr std::string_view k005 = R"sql(
CREATE TABLE categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  organization_id INTEGER NOT NULL REFERENCES organizations(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (organization_id, name)
);
CREATE INDEX idx_categories_org ON categories(organization_id);

CREATE TABLE subcategories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category_id INTEGER NOT NULL REFERENCES categories(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  display_name TEXT,
  description TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (category_id, name)
);
CREATE INDEX idx_subcategories_cat ON subcategories(category_id);

ALTER TABLE subjects ADD COLUMN category_id INTEGER REFERENCES categories(id) ON DELETE SET NULL;
ALTER TABLE subjects ADD COLUMN subcategory_id INTEGER
  REFERENCES subcategories(id) ON DELETE SET NULL;
CREATE INDEX idx_subjects_category ON subjects(category_id);
CREATE INDEX idx_subjects_subcategory ON subjects(subcategory_id);
)sql";

// Seeds one setting only if the key is absent. The value is stored as text.
constexpr std::string_view k006 = R"sql(
INSERT INTO settings (key, value) VALUES ('detection_quality_threshold', '0.70')
  ON CONFLICT(key) DO NOTHING;
)sql";

// Existing subjects start with no thumbnail path.
constexpr std::string_view k007 = R"sql(
ALTER TABLE subjects ADD COLUMN thumbnail_path TEXT;
INSERT INTO settings (key, value) VALUES ('candidate_noise_floor', '0.30')
  ON CONFLICT(key) DO NOTHING;
)sql";

// Seeds one setting only if the key is absent.
constexpr std::string_view k008 = R"sql(
INSERT INTO settings (key, value) VALUES ('inference_mode', 'auto')
  ON CONFLICT(key) DO NOTHING;
)sql";

// The partial index holds only subjects that have a jersey_number, so subjects without one add no
// index entries.
constexpr std::string_view k009 = R"sql(
ALTER TABLE subjects ADD COLUMN jersey_number TEXT;
ALTER TABLE face_detections ADD COLUMN ocr_number TEXT;
CREATE INDEX idx_subjects_jersey_number ON subjects(jersey_number)
  WHERE jersey_number IS NOT NULL;
)sql";

// ADD COLUMN with NOT NULL needs a default, so every existing detection receives the engine
// column's default. The partial unique index lets any number of subjects leave aws_external_id
// NULL, but no two may share a value. A face id maps to one subject, and its mapping goes when the
// subject is deleted. The job_id in aws_api_calls has no REFERENCES, so call records stay after
// their job is deleted.
constexpr std::string_view k010 = R"sql(
ALTER TABLE subjects ADD COLUMN aws_external_id TEXT;
ALTER TABLE face_detections ADD COLUMN engine TEXT NOT NULL DEFAULT 'auraface';
ALTER TABLE jobs ADD COLUMN aws_enabled INTEGER NOT NULL DEFAULT 0;
CREATE UNIQUE INDEX idx_subjects_aws_external_id ON subjects(aws_external_id)
  WHERE aws_external_id IS NOT NULL;

CREATE TABLE aws_face_mappings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  aws_face_id TEXT NOT NULL UNIQUE,
  aws_external_id TEXT NOT NULL,
  subject_id INTEGER NOT NULL REFERENCES subjects(id) ON DELETE CASCADE,
  indexed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_aws_face_mappings_subject ON aws_face_mappings(subject_id);
CREATE INDEX idx_aws_face_mappings_external_id ON aws_face_mappings(aws_external_id);

CREATE TABLE aws_api_calls (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation TEXT NOT NULL,
  cost_estimate REAL,
  job_id INTEGER,
  timestamp TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_aws_api_calls_timestamp ON aws_api_calls(timestamp);
)sql";

// Ratings are keyed by file path, not by a job_photos id, so they are not tied to any job and
// deleting a job leaves them in place. A path with no explicit rating holds 0.
constexpr std::string_view k011 = R"sql(
CREATE TABLE photo_ratings (
  file_path TEXT PRIMARY KEY,
  rating INTEGER NOT NULL DEFAULT 0,
  color_label TEXT,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX idx_photo_ratings_rating ON photo_ratings(rating);
CREATE INDEX idx_photo_ratings_color ON photo_ratings(color_label);
)sql";

}  // namespace

// List position is the version number. k001 lands at index 0 and becomes migration 1, so this
// group must be appended first, to an empty vector, and in exactly this order.
void append_core_migrations(std::vector<std::string_view>& out) {
  out.insert(out.end(), {k001, k002, k003, k004, k005, k006, k007, k008, k009, k010, k011});
}

}  // namespace tessary::db
