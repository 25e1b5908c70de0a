/*
 * Reads one settings row and hands its text, or none when the row is absent or NULL, to the
 * setting parser.
 */
#include "processing/references_switch.h"

#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "db/setting_values.h"

namespace tessary::processing {

bool read_references_v2_enabled(SQLite::Database& conn) noexcept {
  try {
    SQLite::Statement q(conn, "SELECT value FROM settings WHERE key = 'references_v2_enabled'");
    std::optional<std::string> value;
    if (q.executeStep() && !q.getColumn(0).isNull()) value = q.getColumn(0).getString();
    return db::references_v2_setting(value);
  } catch (...) {
    // Falling back here keeps every exception inside the noexcept function.
    return true;
  }
}

}  // namespace tessary::processing
