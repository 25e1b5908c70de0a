/*
 * Registers processing_read_person_in_image. The command locates ExifTool and reads each listed
 * file's first named person on the blocking pool, returning one object per entry with null where
 * no person is named.
 */
#include "commands/exif_read.h"

#include <string>
#include <vector>

#include "exif/exiftool.h"
#include "exif/read.h"

namespace tessary {

void register_exif_read_commands(CommandTable& table) {
  table.add("processing_read_person_in_image", [](const Call& c) -> ipc::Json {
    auto paths = c.args.get<std::vector<std::string>>("filePaths");
    // blocking returns the lambda's result, so it waits for the lambda; that is what keeps the
    // by-reference captures of paths and c valid.
    return c.app.pools.blocking([&paths, &c] {
      auto program = exif::exiftool_path(c.app.resources);
      ipc::Json out = ipc::Json::array();
      for (auto& entry : exif::read_person_in_image(program, paths)) {
        out.push_back({{"file_path", std::move(entry.file_path)},
                       {"person_in_image",
                        entry.person_in_image ? ipc::Json(*entry.person_in_image) : ipc::Json()}});
      }
      return out;
    });
  });
}

}  // namespace tessary
