/*
 * Gives the UI control of the sync server. Start and stop change the server, then save the choice
 * in settings. Status and the QR code only read. Regenerating stores a new pairing token and, when
 * the server was running, stops and restarts it so the new token takes effect.
 */
#include "commands/catalog_sync.h"

#include <chrono>
#include <thread>

#include <SQLiteCpp/Statement.h>

#include "core/error.h"
#include "db/pool.h"
#include "secrets/store.h"
#include "sync/autostart.h"
#include "sync/device_name.h"
#include "sync/pairing.h"
#include "sync/server.h"

namespace tessary {
namespace {

// Up to 10 tries spaced 200 ms apart, so at most about 2 s of waiting.
constexpr int kRestartAttempts = 10;
constexpr std::chrono::milliseconds kRestartWait{200};

// Reports the running state together with the port, LAN address and device name.
ipc::Json read_sync_status(AppState& app) {
  bool running = sync::sync_server_running(app);
  return ipc::Json{{"running", running},
                   {"port", sync::sync_port()},
                   {"host_ip", sync::lan_ip()},
                   {"device_name", sync::device_name()}};
}

ipc::Json pairing_code_json() {
  sync::PairingCode code = sync::pairing_qr();
  return ipc::Json{{"svg", code.svg}, {"payload", code.payload}};
}

// Records the on/off choice read at the next launch.
void remember_choice(db::DbPool& pool, bool on) {
  auto w = pool.writer();
  // An upsert on key: the first choice inserts the row, and later ones overwrite its value with
  // 'true' or 'false'.
  SQLite::Statement q(*w, on ? "INSERT INTO settings (key, value) VALUES (?1, 'true') "
                               "ON CONFLICT(key) DO UPDATE SET value = 'true'"
                             : "INSERT INTO settings (key, value) VALUES (?1, 'false') "
                               "ON CONFLICT(key) DO UPDATE SET value = 'false'");
  q.bind(1, sync::kSyncEnabledSetting);
  q.exec();
}

}  // namespace

void register_catalog_sync_commands(CommandTable& table) {
  table.add("catalog_sync_start", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    // The server starts before the choice is saved, so if the start throws, the earlier setting
    // stays in place.
    sync::start_sync_server(c.app);
    remember_choice(pool, true);
    return read_sync_status(c.app);
  });

  table.add("catalog_sync_stop", [](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    // As with start, the choice is saved only after the stop returns.
    sync::stop_sync_server(c.app);
    remember_choice(pool, false);
    return read_sync_status(c.app);
  });

  table.add("catalog_sync_status",
            [](const Call& c) -> ipc::Json { return read_sync_status(c.app); });

  // Reads the current pairing code and changes nothing.
  table.add("catalog_sync_qr", [](const Call&) -> ipc::Json { return pairing_code_json(); });

  table.add("catalog_sync_regenerate", [](const Call& c) -> ipc::Json {
    std::string token = sync::new_pairing_token();
    secrets::SecretStore& store = secrets::store_for("a new pairing token cannot be stored");
    // The new token is saved before any restart is attempted.
    store.secrets_set(secrets::kCatalogSyncTokenKey, token);
    if (sync::sync_server_running(c.app)) {
      // The running workers hold the old token; a restart puts the new one in force (the
      // stop gives up the port at once, the retries cover a start that still fails).
      sync::stop_sync_server(c.app);
      for (int i = 0; i < kRestartAttempts; ++i) {
        // The wait comes before each try, including the first.
        std::this_thread::sleep_for(kRestartWait);
        try {
          sync::start_sync_server(c.app);
          break;
        } catch (const std::exception&) {
        }
      }
    }
    return pairing_code_json();
  });
}

}  // namespace tessary
