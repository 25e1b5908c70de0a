/*
 * Registers the subject CSV commands. Export selects subjects under the writer, builds the text on
 * the blocking pool and writes the file on the calling thread. Preview and apply pass the whole
 * pool and the path to the people functions.
 */
#include "commands/subjects_csv.h"

#include <cstdint>
#include <string>
#include <vector>

#include "commands/blocking_task.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/pool.h"
#include "people/subjects_csv.h"

namespace tessary {
namespace {

ipc::Json subjects_export_csv(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("path");
  const auto filter = c.args.get<people::CsvExportFilter>("filter");
  // A path of only whitespace is rejected before any database work, but the untrimmed path is the
  // one written to and answered.
  if (utf8::trim(path).empty()) throw Error("export path is empty");
  std::vector<people::Subject> subjects;
  {
    auto w = pool.writer();
    subjects = people::subjects_for_export(*w, filter);
  }
  const std::string text = on_blocking_pool(
      c, "export task panicked", [&subjects] { return people::build_subjects_csv(subjects); });
  people::write_subjects_csv(path, text);
  // row_count is the number of subjects selected: 12 selected answers 12.
  return ipc::Json{{"path", path}, {"row_count", subjects.size()}};
}

ipc::Json subjects_import_csv_preview(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("path");
  return people::to_json(people::preview_subjects_csv(pool, path));
}

ipc::Json subjects_import_csv_apply(const Call& c) {
  db::DbPool& pool = c.db();
  const auto path = c.args.get<std::string>("path");
  return ipc::Json{{"updated_count", people::apply_subjects_csv(pool, path)}};
}

}  // namespace

void register_subjects_csv_commands(CommandTable& table) {
  table.add("subjects_export_csv", subjects_export_csv);
  table.add("subjects_import_csv_preview", subjects_import_csv_preview);
  table.add("subjects_import_csv_apply", subjects_import_csv_apply);
}

}  // namespace tessary
