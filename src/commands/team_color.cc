/*
 * Registers the team colour commands. Four database commands each take the pool's writer for one
 * people call keyed by jobId. The sampling command reads a photo through the app object and uses
 * no pool.
 */
#include "commands/team_color.h"

#include <cstdint>
#include <string>

#include "db/pool.h"
#include "people/team_colors.h"

namespace tessary {
namespace {

ipc::Json team_color_status(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  auto w = pool.writer();
  return people::to_json(people::team_color_status(*w, job_id));
}

ipc::Json team_color_add(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto category_id = c.args.get<std::int64_t>("categoryId");
  // rgb is decoded as a 64-bit integer and passed on unchanged.
  const auto rgb = c.args.get<std::int64_t>("rgb");
  auto w = pool.writer();
  people::add_team_color(*w, job_id, category_id, rgb);
  return nullptr;
}

ipc::Json team_color_remove(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  const auto category_id = c.args.get<std::int64_t>("categoryId");
  const auto rgb = c.args.get<std::int64_t>("rgb");
  auto w = pool.writer();
  // Removal names the colour by the same job, category and rgb triple used to add it.
  people::remove_team_color(*w, job_id, category_id, rgb);
  return nullptr;
}

ipc::Json team_color_set_enabled(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  // The flag is passed on as decoded, and the command answers null.
  const auto enabled = c.args.get<bool>("enabled");
  auto w = pool.writer();
  people::set_team_color_filter(*w, job_id, enabled);
  return nullptr;
}

ipc::Json team_color_sample_point(const Call& c) {
  const auto path = c.args.get<std::string>("path");
  // xFrac and yFrac are passed on unchecked, so their range is left to sample_point_color.
  const auto x_frac = c.args.get<double>("xFrac");
  const auto y_frac = c.args.get<double>("yFrac");
  return people::sample_point_color(c.app, path, x_frac, y_frac);
}

}  // namespace

void register_team_color_commands(CommandTable& table) {
  table.add("team_color_status", team_color_status);
  table.add("team_color_add", team_color_add);
  table.add("team_color_remove", team_color_remove);
  table.add("team_color_set_enabled", team_color_set_enabled);
  table.add("team_color_sample_point", team_color_sample_point);
}

}  // namespace tessary
