// The catalog sync server's life: start on TCP port 48152 of every IPv4 interface with
// eight worker threads "catalog-sync-0".."catalog-sync-7" that take requests off the HTTP
// layer and answer them (sync/protocol.h); stop; the pairing token every request must
// carry; the computer's name.
//
// A start holds the slot's lock for its whole run (token, bind, threads), so two starts
// never overlap and the secret store's lock is only taken inside the slot's. A stop raises
// the stop flag and closes the listening socket at once, so a start right after it binds
// the port again; each old worker ends within its 500 ms wait (after the request it is
// answering), and the last one to end releases the HTTP server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.h"

namespace tessary::sync {

inline constexpr uint16_t kSyncPort = 48152;
inline constexpr int kWorkerCount = 8;
inline constexpr std::string_view kLogTarget = "tessary_desktop_lib::commands::catalog_sync";

// Starts the server; does nothing when one already runs. Throws tessary::Error with the
// message the UI shows: "bind port 48152: …", the secret store's texts, "rng: …",
// "poisoned lock: another task failed inside".
void start_sync_server(AppState& app);

// Raises the running server's stop flag, closes its listening socket and empties the
// slot; returns without waiting for the workers.
void stop_sync_server(AppState& app);

bool sync_server_running(AppState& app);

// The stored pairing token; mints, stores and returns one when none is stored.
std::string pairing_token();

// 64 lower-case hex digits of 32 fresh random bytes, not stored. Throws "rng: …".
std::string new_pairing_token();

// The port the server binds: 48152, unless a test has moved it.
uint16_t sync_port();

// Tests only: binds the server to `port` instead, so tests that run at the same time do
// not collide on the fixed port. 0 restores the fixed port.
void set_sync_port_for_tests(uint16_t port);

}  // namespace tessary::sync
