#include "commands/processing_iptc.h"

#include <cstdint>
#include <string>
#include <vector>

#include "commands/blocking_task.h"
#include "db/pool.h"
#include "exif/exiftool.h"
#include "exif/read.h"
#include "jobs/iptc_persons.h"

namespace tessary {
namespace {

ipc::Json processing_ingest_iptc_persons(const Call& c) {
  db::DbPool& pool = c.db();
  const auto job_id = c.args.get<std::int64_t>("jobId");
  // A job of thousands of photos keeps ExifTool busy for minutes: the read runs on the
  // blocking pool so the command workers stay free for the UI's quick commands.
  auto read = [&c](const std::vector<std::string>& paths) {
    return on_blocking_pool(c, "reading person names", [&c, &paths] {
      auto program = exif::exiftool_path(c.app.resources);
      std::vector<std::vector<std::string>> names;
      names.reserve(paths.size());
      for (auto& photo : exif::read_person_names(program, paths)) {
        names.push_back(std::move(photo.names));
      }
      return names;
    });
  };
  return jobs::to_json(jobs::ingest_iptc_persons(pool, job_id, read));
}

ipc::Json processing_photo_iptc_persons(const Call& c) {
  db::DbPool& pool = c.db();
  const auto photo_id = c.args.get<std::int64_t>("photoId");
  std::vector<jobs::PhotoIptcPerson> rows;
  {
    auto w = pool.writer();
    rows = jobs::photo_iptc_persons(*w, photo_id);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& r : rows) out.push_back(jobs::to_json(r));
  return out;
}

}  // namespace

void register_processing_iptc_commands(CommandTable& table) {
  table.add("processing_ingest_iptc_persons", processing_ingest_iptc_persons);
  table.add("processing_photo_iptc_persons", processing_photo_iptc_persons);
}

}  // namespace tessary
