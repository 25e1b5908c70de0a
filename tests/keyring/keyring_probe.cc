// Runs inside a private D-Bus session (dbus-run-session): starts gnome-keyring-daemon,
// opens the secret store against it through the production key store and prints what
// it saw as one JSON object. Used by keyring_test.cc.
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "secrets/encoding.h"
#include "secrets/store.h"

using namespace tessary;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fputs("usage: keyring_probe DATA_DIR [CLI HOME BASE_URL]\n", stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string service(secrets::kKeyStoreService);
  nlohmann::json out;
  try {
    // --unlock reads the new login keyring's password from standard input.
    auto daemon =
        platform::run_process({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, {},
                              "probe-password", std::chrono::seconds(20));
    if (!daemon.success()) throw Error("gnome-keyring-daemon failed: " + daemon.out + daemon.err);

    auto first = secrets::SecretStore::open(dir, platform::system_key_store());
    first->secrets_set(secrets::kCatalogSyncTokenKey, "token-from-the-probe");

    // A second opening with a new connection finds the same vault key.
    auto keys = platform::system_key_store();
    auto second = secrets::SecretStore::open(dir, keys);
    out["token"] = second->secrets_get(secrets::kCatalogSyncTokenKey).value_or("<none>");

    // An independent Secret Service client sees the vault key item.
    auto lookup = platform::run_process({"secret-tool", "lookup", "service", service, "account",
                                         std::string(secrets::kVaultKeyAccount)},
                                        {}, {}, std::chrono::seconds(20));
    auto decoded = secrets::base64_decode(lookup.out);
    out["vault_key_bytes"] = decoded ? static_cast<int>(decoded->size()) : -1;

    // The older per-destination password is deleted along with the stored one.
    keys->open(service, "ftp_7")->set_password("older-scheme-password");
    out["ftp_7_before"] = keys->open(service, "ftp_7")->get_password().has_value();
    second->secrets_set(secrets::ftp_password_key(7), "pw");
    second->clear_ftp_password(7);
    out["ftp_7_after"] = keys->open(service, "ftp_7")->get_password().has_value();
    out["ftp/7_after"] = second->secrets_get(secrets::ftp_password_key(7)).has_value();
    second->clear_ftp_password(8);  // nothing of the older scheme: no error

    if (argc == 5) {
      // The real CLI in the same session: the API key set through the settings command
      // goes to the secret store and reaches the server.
      auto cli = [&](const std::string& name, const nlohmann::json& args) {
        auto r = platform::run_process({argv[2], "--home", argv[3], "invoke", name, args.dump()},
                                       {}, {}, std::chrono::seconds(60));
        return nlohmann::json{{"status", r.exit_code}, {"out", r.out}, {"err", r.err}};
      };
      out["cli_set_key"] = cli("settings_set", {{"key", "vps_api_key"}, {"value", "cli-key"}});
      out["cli_set_url"] = cli("settings_set", {{"key", "vps_base_url"}, {"value", argv[4]}});
      out["cli_get_key"] = cli("settings_get", {{"key", "vps_api_key"}});
      out["cli_health"] = cli("processing_vps_health", nlohmann::json::object());

      // A destination whose password only the older key-store item holds: the first
      // connection test moves it into the CLI's secret store and deletes the item. Its
      // host of blanks ends the test before any network work.
      const auto created =
          cli("ftp_destinations_create", {{"input", {{"name", "Club"}, {"host", "  "}}}});
      out["cli_create_ftp"] = created;
      const auto id = nlohmann::json::parse(created["out"].get<std::string>()).get<int64_t>();
      const std::string account = "ftp_" + std::to_string(id);
      keys->open(service, account)->set_password("older-ftp-password");
      out["cli_test_ftp"] = cli("ftp_destinations_test", {{"id", id}});
      out["ftp_legacy_after_test"] = keys->open(service, account)->get_password().has_value();
      const auto cli_data = std::filesystem::path(argv[3]) / ".local/share/com.morvane.tessary";
      out["ftp_moved"] = secrets::SecretStore::open(cli_data, keys)
                             ->secrets_get(secrets::ftp_password_key(id))
                             .value_or("<none>");
    }
  } catch (const std::exception& e) {
    out["error"] = full_message(e);
  }
  std::cout << out.dump() << std::endl;
  return out.contains("error") ? 1 : 0;
}
