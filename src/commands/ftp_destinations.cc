/*
 * Handles the FTP destination commands by reading call arguments, running delivery functions on
 * the writer connection and returning JSON. Each password command pairs a secret-store write or
 * clear with set_password_present on the row. The store is touched first, so a store failure
 * throws before the row's flag changes. The connection test reads the row, fetches the password,
 * runs check_connection on the blocking pool with its own copy of the settings, and then records
 * the outcome.
 */
#include "commands/ftp_destinations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/blocking_task.h"
#include "core/error.h"
#include "core/log.h"
#include "db/pool.h"
#include "delivery/connection_check.h"
#include "delivery/destinations.h"
#include "secrets/ftp_password.h"
#include "secrets/store.h"

namespace tessary {
namespace {

const auto& logger() {
  static const auto l = log::target("tessary_desktop_lib::commands::ftp");
  return l;
}

ipc::Json ftp_destinations_list(const Call& c) {
  db::DbPool& pool = c.db();
  std::vector<delivery::FtpDestination> rows;
  {
    // The writer is held only inside this block, and the JSON is built after it is released.
    auto w = pool.writer();
    rows = delivery::list_destinations(*w);
  }
  ipc::Json out = ipc::Json::array();
  for (const auto& d : rows) out.push_back(delivery::to_json(d));
  return out;
}

ipc::Json ftp_destinations_get(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  std::optional<delivery::FtpDestination> row;
  {
    auto w = pool.writer();
    row = delivery::get_ftp_destination(*w, id);
  }
  // An unknown id gives null rather than an error.
  return row ? delivery::to_json(*row) : ipc::Json(nullptr);
}

ipc::Json ftp_destinations_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<delivery::NewFtpDestination>("input");
  auto w = pool.writer();
  return delivery::create_destination(*w, input);
}

ipc::Json ftp_destinations_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto input = c.args.get<delivery::UpdateFtpDestination>("input");
  auto w = pool.writer();
  delivery::update_destination(*w, input);
  return nullptr;
}

ipc::Json ftp_destinations_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  // A failed clear is only logged, so the row is deleted even when its secret could not be
  // removed.
  try {
    secrets::store_for("the FTP password cannot be removed").clear_ftp_password(id);
  } catch (const std::exception& e) {
    logger()->warn("clearing secrets for ftp destination {}: {}", id, full_message(e));
  }
  auto w = pool.writer();
  delivery::delete_destination(*w, id);
  return nullptr;
}

ipc::Json ftp_destinations_set_password(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  const auto password = c.args.get<std::string>("password");
  // An empty password is refused before the store is opened, so nothing is stored and the flag
  // keeps its value.
  if (password.empty()) throw Error("password is empty");
  // The secret is written before the flag is set, so a store failure throws and the row never
  // claims a password that was not stored.
  secrets::store_for("the FTP password cannot be stored")
      .secrets_set(secrets::ftp_password_key(id), password);
  auto w = pool.writer();
  delivery::set_password_present(*w, id, true);
  return nullptr;
}

ipc::Json ftp_destinations_clear_password(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  // Unlike the delete, a failure here throws and the flag keeps its old value.
  secrets::store_for("the FTP password cannot be removed").clear_ftp_password(id);
  auto w = pool.writer();
  delivery::set_password_present(*w, id, false);
  return nullptr;
}

ipc::Json ftp_destinations_test(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  std::optional<delivery::FtpDestination> dest;
  {
    auto w = pool.writer();
    dest = delivery::get_ftp_destination(*w, id);
  }
  if (!dest) throw Error(fmt::format("destination {} not found", id));

  // The password starts empty and is filled from the store next, so a closed store fails the test
  // before any connection is tried.
  delivery::ConnectionSettings settings{dest->fields.host, dest->fields.port, dest->fields.username,
                                        std::string(), dest->secure};
  settings.password =
      secrets::ftp_password(secrets::store_for("the FTP password cannot be read"), id);
  // The settings are moved into the task, which owns them while no writer is held.
  const std::optional<std::string> failure = on_blocking_pool(
      c, "test task join",
      [settings = std::move(settings)] { return delivery::check_connection(settings); });
  {
    auto w = pool.writer();
    // Runs only when the check returned rather than threw. An empty failure records success.
    delivery::record_test(*w, id, failure);
  }
  // A refused connection yields {ok: false, error: message}, and a success yields {ok: true,
  // error: null}.
  return {{"ok", !failure}, {"error", failure ? ipc::Json(*failure) : ipc::Json(nullptr)}};
}

}  // namespace

void register_ftp_destination_commands(CommandTable& table) {
  table.add("ftp_destinations_list", ftp_destinations_list);
  table.add("ftp_destinations_get", ftp_destinations_get);
  table.add("ftp_destinations_create", ftp_destinations_create);
  table.add("ftp_destinations_update", ftp_destinations_update);
  table.add("ftp_destinations_delete", ftp_destinations_delete);
  table.add("ftp_destinations_set_password", ftp_destinations_set_password);
  table.add("ftp_destinations_clear_password", ftp_destinations_clear_password);
  table.add("ftp_destinations_test", ftp_destinations_test);
}

}  // namespace tessary
