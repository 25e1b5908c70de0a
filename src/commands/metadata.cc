/*
 * Wraps ExifTool reads and writes as commands. Each handler decodes its arguments and then, on the
 * blocking pool, resolves the ExifTool path and calls exif functions. After a write,
 * refresh_written re-indexes each photo that was written and refreshes those paths in the catalog,
 * logging failures instead of returning them. date_operator turns mode and direction into the
 * operator handed to write_capture_dates.
 */
#include "commands/metadata.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_state.h"
#include "catalog/refresh.h"
#include "commands/blocking_task.h"
#include "core/error.h"
#include "core/log.h"
#include "exif/exiftool.h"
#include "exif/read.h"
#include "exif/write.h"
#include "exif/xmp_file.h"
#include "ipc/decode.h"
#include "photo_index/store.h"

namespace tessary {

namespace ipc {
// Lets c.args.get decode fields into ApplyFieldInput by reading tag, value and list in turn.
template <>
struct Decoder<exif::ApplyFieldInput> {
  static exif::ApplyFieldInput decode(const Json& v) {
    exif::ApplyFieldInput f;
    RecordReader r(v, "ApplyFieldInput", 3);
    r.field("tag", f.tag);
    r.field("value", f.value);
    r.field("list", f.list);
    r.finish();
    return f;
  }
};
}  // namespace ipc

namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::metadata");
  return l;
}

// After a write: the photo index rows and the catalog entries of the photos written. Both
// only log their failures; the write's results stand.
void refresh_written(const Call& c, const std::filesystem::path& program,
                     const std::vector<exif::FileWriteResult>& results, std::string_view command) {
  // Only results with ok set are refreshed, so photos that failed to write keep their old index
  // rows.
  std::vector<std::string> written;
  for (const auto& r : results) {
    if (r.ok) written.push_back(r.file_path);
  }
  // Each path is re-indexed on its own, so one failure does not stop the rest.
  for (const auto& path : written) {
    try {
      photo_index::upsert_photo_index(c.db(), program, path);
    } catch (const std::exception& e) {
      logger()->warn("{}: re-index failed for {}: {}", command, path, full_message(e));
    }
  }
  try {
    // The catalog receives every written path in one call, or an empty list when nothing was
    // written.
    catalog::catalog_refresh_path(c.app, written);
  } catch (const std::exception& e) {
    logger()->warn("{}: catalog refresh failed: {}", command, full_message(e));
  }
}

ipc::Json read_for_photos(const Call& c) {
  auto paths = c.args.get<std::vector<std::string>>("filePaths");
  auto tags = c.args.get<std::vector<std::string>>("tags");
  // paths and tags are captured by reference. A missing ExifTool found inside the task becomes the
  // command's error.
  return on_blocking_pool(c, "metadata_read_for_photos", [&] {
    auto program = exif::exiftool_path(c.app.resources);
    ipc::Json out = ipc::Json::array();
    for (auto& row : exif::read_exif_json(program, paths, tags)) {
      // A row with an error is still returned, after a warning.
      if (row.error) {
        logger()->warn("metadata_read_for_photos: no tags for {}: {}", row.path, *row.error);
      }
      ipc::Json values = ipc::Json::object();
      for (auto& [tag, text] : row.tags) values[tag] = std::move(text);
      out.push_back({{"file_path", std::move(row.path)}, {"tags", std::move(values)}});
    }
    return out;
  });
}

ipc::Json apply(const Call& c) {
  auto paths = c.args.get<std::vector<std::string>>("filePaths");
  auto fields = c.args.get<std::vector<exif::ApplyFieldInput>>("fields");
  return on_blocking_pool(c, "metadata_apply", [&] {
    auto program = exif::exiftool_path(c.app.resources);
    auto results = exif::xmp_write_args(program, paths, fields);
    refresh_written(c, program, results, "metadata_apply");
    return ipc::Json(exif::to_json(results));
  });
}

ipc::Json export_xmp(const Call& c) {
  auto xmp_path = c.args.get<std::string>("xmpPath");
  auto fields = c.args.get<std::vector<exif::ApplyFieldInput>>("fields");
  return on_blocking_pool(c, "metadata_export_xmp", [&] {
    exif::export_xmp_file(exif::exiftool_path(c.app.resources), xmp_path, fields);
    // A default-constructed Json is null, which is the command's answer.
    return ipc::Json();
  });
}

ipc::Json load_xmp_file(const Call& c) {
  auto xmp_path = c.args.get<std::string>("xmpPath");
  return on_blocking_pool(c, "metadata_load_xmp_file", [&] {
    ipc::Json out = ipc::Json::object();
    for (auto& [tag, text] : exif::load_xmp_file(exif::exiftool_path(c.app.resources), xmp_path)) {
      out[tag] = std::move(text);
    }
    return out;
  });
}

ipc::Json adjust_datetime(const Call& c) {
  auto paths = c.args.get<std::vector<std::string>>("filePaths");
  auto mode = c.args.get<std::string>("mode");
  auto direction = c.args.get<std::string>("direction");
  auto value = c.args.get<std::string>("value");
  return on_blocking_pool(c, "metadata_adjust_datetime", [&] {
    auto program = exif::exiftool_path(c.app.resources);
    // ExifTool is located before the mode is checked, so a missing ExifTool is reported ahead of a
    // bad mode.
    auto op = date_operator(mode, direction);
    if (!op) throw Error(fmt::format("invalid mode: {}", mode));
    auto results = exif::write_capture_dates(program, paths, *op, value);
    // The library must show the new capture time, and the catalog's content hash must
    // match the rewritten file.
    refresh_written(c, program, results, "metadata_adjust_datetime");
    return ipc::Json(exif::to_json(results));
  });
}

}  // namespace

std::optional<std::string_view> date_operator(std::string_view mode, std::string_view direction) {
  if (mode == "set") return "=";
  // Any direction other than "subtract", an empty one included, shifts forward. For example,
  // ("shift", "back") gives "+=".
  if (mode == "shift") return direction == "subtract" ? "-=" : "+=";
  return std::nullopt;
}

void register_metadata_commands(CommandTable& table) {
  table.add("metadata_read_for_photos", read_for_photos);
  table.add("metadata_apply", apply);
  table.add("metadata_export_xmp", export_xmp);
  table.add("metadata_load_xmp_file", load_xmp_file);
  table.add("metadata_adjust_datetime", adjust_datetime);
}

}  // namespace tessary
