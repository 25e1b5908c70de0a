/*
 * Reads the sync setting with one query and treats a missing row, a NULL value or any exception
 * while reading as off; only then is the server started.
 */
#include "sync/autostart.h"

#include <optional>
#include <string>

#include <SQLiteCpp/Statement.h>

#include "core/log.h"
#include "db/pool.h"
#include "sync/server.h"

namespace tessary::sync {

void autostart_sync_server(AppState& app) {
  std::optional<std::string> value;
  try {
    auto w = app.db->writer();
    SQLite::Statement q(*w, "SELECT value FROM settings WHERE key = ?1");
    q.bind(1, kSyncEnabledSetting);
    if (q.executeStep() && !q.getColumn(0).isNull()) value = q.getColumn(0).getString();
  } catch (const std::exception&) {
    return;  // an unreadable setting counts as off
  }
  // An empty optional never equals "true", so a missing row ends here.
  if (value != "true") return;
  try {
    start_sync_server(app);
  } catch (const std::exception& e) {
    log::target(kLogTarget)->warn("catalog sync autostart failed: {}", e.what());
  }
}

}  // namespace tessary::sync
