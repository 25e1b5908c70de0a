/*
 * Stores the shirt colours of each team in a job, the job's switch for filtering by them, and
 * reads a shirt colour off a photo. team_kit_colors groups job_team_kit rows by category through
 * collect_id_pairs, and team_color_status joins that map with the categories of the job's assigned
 * subjects. add_team_color inserts a colour and turns the switch on in one transaction, while
 * remove_team_color leaves the switch alone. sample_point_color decodes the photo's pipeline
 * preview, copies a square window around the tapped point and hands it to
 * face::dominant_non_skin_color.
 */
#include "people/team_colors.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "catalog/browse_cache.h"
#include "catalog/rgb_pixels.h"
#include "catalog/vips_runtime.h"
#include "core/error.h"
#include "db/columns.h"
#include "db/transaction.h"
#include "face/color_choice.h"

namespace tessary::people {
namespace {

// COALESCE makes an unset switch read as 0, that is off.
constexpr const char* kReadSwitch =
    "SELECT COALESCE(team_color_filter_enabled, 0) FROM jobs WHERE id = ?1";

// The photo's pixels; any failure as "couldn't open the photo: {}".
catalog::RgbPixels decode_whole(const std::string& file) {
  try {
    return catalog::decode_rgb_pixels(file);
  } catch (const Error& e) {
    // Only tessary::Error is rewrapped; other exceptions from decoding pass through unchanged.
    throw Error(fmt::format("couldn't open the photo: {}", e.message()));
  }
}

// A fraction clamped to 0..1 times the side, truncated; not a number counts as 0.
std::int64_t point_on(double frac, std::uint32_t side) {
  const double f = std::isnan(frac) ? 0.0 : std::clamp(frac, 0.0, 1.0);
  // For a 1000-pixel side: 0.5 gives 500, 1.2 gives 1000, -0.1 gives 0; 1.0 gives the side itself,
  // which the window clamping below still handles.
  return static_cast<std::int64_t>(f * side);
}

}  // namespace

std::vector<std::pair<std::int64_t, std::int64_t>> collect_id_pairs(SQLite::Statement& q) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  while (q.executeStep()) out.emplace_back(db::column_i64(q, 0), db::column_i64(q, 1));
  return out;
}

KitColorMap team_kit_colors(SQLite::Database& conn, std::int64_t job_id) {
  SQLite::Statement q(
      conn,
      "SELECT category_id, rgb FROM job_team_kit WHERE job_id = ?1 ORDER BY category_id, rgb");
  q.bind(1, job_id);
  KitColorMap out;
  for (const auto& [category_id, rgb] : collect_id_pairs(q)) out[category_id].push_back(rgb);
  return out;
}

void set_team_color_filter(SQLite::Database& conn, std::int64_t job_id, bool enabled) {
  SQLite::Statement q(conn, "UPDATE jobs SET team_color_filter_enabled = ?1 WHERE id = ?2");
  q.bind(1, enabled ? 1 : 0);
  q.bind(2, job_id);
  q.exec();
}

bool read_team_color_filter_enabled(SQLite::Database& conn, std::int64_t job_id) {
  try {
    SQLite::Statement q(conn, kReadSwitch);
    q.bind(1, job_id);
    // No row (an unknown job) also reads as off.
    return q.executeStep() && q.getColumn(0).getInt64() != 0;
  } catch (const std::exception&) {
    return false;
  }
}

TeamColorStatus team_color_status(SQLite::Database& conn, std::int64_t job_id) {
  TeamColorStatus status;
  status.enabled = read_team_color_filter_enabled(conn, job_id);
  KitColorMap colors = team_kit_colors(conn, job_id);
  // DISTINCT because many assignments share a category; the inner joins drop subjects whose
  // category has no categories row.
  SQLite::Statement q(conn,
                      "SELECT DISTINCT s.category_id, c.name FROM job_assignments ja "
                      "JOIN subjects s ON s.id = ja.subject_id "
                      "JOIN categories c ON c.id = s.category_id "
                      "WHERE ja.job_id = ?1 AND s.category_id IS NOT NULL ORDER BY c.name");
  q.bind(1, job_id);
  while (q.executeStep()) {
    TeamColors team;
    team.category_id = db::column_i64(q, 0);
    team.name = db::column_text(q, 1);
    // A team without stored colours keeps an empty list.
    if (auto it = colors.find(team.category_id); it != colors.end()) team.colors = it->second;
    status.teams.push_back(std::move(team));
  }
  return status;
}

void add_team_color(SQLite::Database& conn, std::int64_t job_id, std::int64_t category_id,
                    std::int64_t rgb) {
  db::DeferredTransaction tx(conn);
  SQLite::Statement q(conn,
                      "INSERT OR IGNORE INTO job_team_kit (job_id, category_id, rgb) "
                      "VALUES (?1, ?2, ?3)");
  q.bind(1, job_id);
  q.bind(2, category_id);
  q.bind(3, rgb);
  q.exec();
  set_team_color_filter(conn, job_id, true);
  tx.commit();
}

void remove_team_color(SQLite::Database& conn, std::int64_t job_id, std::int64_t category_id,
                       std::int64_t rgb) {
  SQLite::Statement q(
      conn, "DELETE FROM job_team_kit WHERE job_id = ?1 AND category_id = ?2 AND rgb = ?3");
  q.bind(1, job_id);
  q.bind(2, category_id);
  q.bind(3, rgb);
  q.exec();
}

std::uint32_t sample_window_radius(std::uint32_t width, std::uint32_t height) {
  // 4000x3000 gives 3000/40 = 75; 200x300 gives 200/40 = 5, raised to 8.
  return std::max<std::uint32_t>(8, std::min(width, height) / 40);
}

std::int64_t sample_point_color(const AppState& app, const std::string& path, double x_frac,
                                double y_frac) {
  catalog::ensure_vips();
  const catalog::RgbPixels image = decode_whole(catalog::preview_path_for_pipeline(app, path));
  if (image.width == 0 || image.height == 0) throw Error("empty image");

  const std::int64_t x = point_on(x_frac, image.width);
  const std::int64_t y = point_on(y_frac, image.height);
  const std::int64_t r = sample_window_radius(image.width, image.height);
  const std::int64_t x0 = std::max<std::int64_t>(0, x - r);
  // The window spans x-r up to but not including x+r, clamped to the image: with width 1000, x 995
  // and r 25 it covers columns 970 to 999.
  const std::int64_t x1 = std::min<std::int64_t>(image.width, std::max<std::int64_t>(0, x + r));
  const std::int64_t y0 = std::max<std::int64_t>(0, y - r);
  const std::int64_t y1 = std::min<std::int64_t>(image.height, std::max<std::int64_t>(0, y + r));
  if (x1 <= x0 || y1 <= y0) throw Error("that point is off the image");

  const auto w = static_cast<std::size_t>(x1 - x0);
  const auto h = static_cast<std::size_t>(y1 - y0);
  std::vector<std::uint8_t> window;
  window.reserve(w * h * 3);
  // Rows are read as packed RGB, three bytes per pixel with no padding between rows.
  const std::size_t stride = std::size_t{image.width} * 3;
  for (auto row = static_cast<std::size_t>(y0); row < static_cast<std::size_t>(y1); ++row) {
    // Copies this row's w pixels starting at column x0 into the contiguous window.
    const auto* begin = image.bytes.get() + row * stride + static_cast<std::size_t>(x0) * 3;
    window.insert(window.end(), begin, begin + w * 3);
  }
  const auto color =
      face::dominant_non_skin_color({std::span<const std::uint8_t>(window),
                                     static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
  if (!color) throw Error("couldn't read a color there — tap the shirt, not skin");
  return color->packed();
}

ipc::Json to_json(const TeamColorStatus& status) {
  ipc::Json teams = ipc::Json::array();
  for (const auto& t : status.teams) {
    teams.push_back({{"category_id", t.category_id}, {"name", t.name}, {"colors", t.colors}});
  }
  return ipc::Json{{"enabled", status.enabled}, {"teams", teams}};
}

}  // namespace tessary::people
