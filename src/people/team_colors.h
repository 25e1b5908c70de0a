// Team kit colours: the shirt colours of each team (category) playing in a photo job, rows
// of `job_team_kit`, and the job's team-colour filter switch (`jobs.team_color_filter_enabled`)
// that tells the detection run whether to use them.
//
// A colour is packed 0xRRGGBB in a 64-bit integer and stored as given (no range check);
// readers use its low 24 bits. A team may have any number of colours in a job, each once.
//
// Database operations take a connection the caller holds (the writer of DbPool) and throw
// the database's own error unchanged. The switch reader never fails: a missing job or a
// failed read counts as off.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "ipc/payload.h"

namespace tessary {
struct AppState;
}

namespace tessary::people {

struct TeamColors {
  std::int64_t category_id = 0;
  std::string name;
  std::vector<std::int64_t> colors;  // ascending
};

struct TeamColorStatus {
  bool enabled = false;
  std::vector<TeamColors> teams;  // byte order of names
};

// Category id → its colours, ascending; categories without colours have no entry.
using KitColorMap = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;

// Steps a prepared (and bound) statement whose first two columns are integers and returns
// (column 0, column 1) of each row in row order; the first row that cannot be read ends
// the collection with its error.
std::vector<std::pair<std::int64_t, std::int64_t>> collect_id_pairs(SQLite::Statement& q);

// The job's kit colours by category.
KitColorMap team_kit_colors(SQLite::Database& conn, std::int64_t job_id);

// Sets the job's switch to 1 or 0; an unknown job changes nothing and is no error.
void set_team_color_filter(SQLite::Database& conn, std::int64_t job_id, bool enabled);

// Whether the job's filter is on; false for an unknown job or any database error.
bool read_team_color_filter_enabled(SQLite::Database& conn, std::int64_t job_id);

// The switch and the teams of the job's assigned subjects with their colours. Colours of
// categories that no assigned subject belongs to stay stored but are not listed.
TeamColorStatus team_color_status(SQLite::Database& conn, std::int64_t job_id);

// Stores the colour for the team (a colour stored already is kept once) and switches the
// job's filter on, both in one transaction: when either fails, neither is kept.
void add_team_color(SQLite::Database& conn, std::int64_t job_id, std::int64_t category_id,
                    std::int64_t rgb);

// Removes one colour (none stored: nothing happens); the switch stays as it is.
void remove_team_color(SQLite::Database& conn, std::int64_t job_id, std::int64_t category_id,
                       std::int64_t rgb);

// Half the side of the square sampled around a tapped point: max(8, min(w, h) / 40).
std::uint32_t sample_window_radius(std::uint32_t width, std::uint32_t height);

// The dominant non-skin colour around the point at (x_frac, y_frac) of the photo (clamped
// to 0..1; not a number counts as 0), packed 0xRRGGBB. RAW photos are read through their
// cached preview; the file is decoded by its extension into its stored pixel grid, with
// no EXIF orientation applied, so the fractions address the same grid as the face boxes
// of recognition. Blocks while decoding. Throws tessary::Error with "couldn't open the
// photo: {}", "empty image", "that point is off the image" or "couldn't read a color there
// — tap the shirt, not skin".
std::int64_t sample_point_color(const AppState& app, const std::string& path, double x_frac,
                                double y_frac);

ipc::Json to_json(const TeamColorStatus& status);

}  // namespace tessary::people
