// The production key store against a real Secret Service: gnome-keyring-daemon in a
// private D-Bus session started with dbus-run-session.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../api/loopback_server.h"
#include "core/error.h"
#include "platform/key_store.h"
#include "platform/process.h"
#include "secrets/store.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary {
namespace {

using testing::TempDir;

// Options for the dbus-run-session child. HOME and every XDG directory point into the temp dir, so
// gnome-keyring writes under home/data/keyrings. Removing DISPLAY, WAYLAND_DISPLAY and
// DBUS_SESSION_BUS_ADDRESS keeps the child off any desktop session bus.
platform::ProcessOptions isolated_session(const TempDir& home) {
  platform::ProcessOptions opts;
  opts.env = {{"HOME", home.path().string()},
              {"XDG_DATA_HOME", (home / "data").string()},
              {"XDG_RUNTIME_DIR", home.path().string()},
              {"XDG_CONFIG_HOME", (home / "config").string()},
              {"XDG_CACHE_HOME", (home / "cache").string()}};
  opts.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  return opts;
}

// Two-argument probe mode: only the key-store checks run, not the CLI.
TEST(KeyringTest, StoresAndReadsTheVaultKeyInARealSecretService) {
  TempDir home;
  auto result =
      platform::run_process({"dbus-run-session", "--", KEYRING_PROBE_PATH, (home / "app").string()},
                            isolated_session(home), {}, std::chrono::seconds(90));
  // A timed-out run has no complete JSON, so parsing is skipped.
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  auto facts = nlohmann::json::parse(result.out);
  EXPECT_EQ(facts["token"], "token-from-the-probe");
  // The probe reports -1 when secret-tool's output does not base64-decode; 32 is the decoded vault
  // key length.
  EXPECT_EQ(facts["vault_key_bytes"], 32);
  EXPECT_EQ(facts["ftp_7_before"], true);
  EXPECT_EQ(facts["ftp_7_after"], false);
  EXPECT_EQ(facts["ftp/7_after"], false);
  // The keyring daemon keeps its files under the test's home, never the real one.
  EXPECT_TRUE(std::filesystem::exists(home / "data" / "keyrings"));
}

// setenv changes this test process's own environment, which system_key_store reads in-process.
TEST(KeyringTest, WithoutASecretServiceTheStoreDoesNotOpen) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bus_address;
    std::string cause;  // a part of the error's cause
  };
  // No address at all must not autolaunch a bus on the X display (where a keyring's
  // password dialog would wait for an answer); it fails at once.
  const std::vector<Case> cases = {
      {"no session bus", std::nullopt, "no D-Bus session bus"},
      {"nothing at the address", "unix:path=" + (dir / "no-bus").string(), ""},
  };
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus_address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Neither case may wait: the open must fail within 5 seconds.
    auto started = std::chrono::steady_clock::now();
    try {
      secrets::SecretStore::open(dir / "app", platform::system_key_store());
      ADD_FAILURE() << "opened without a secret service";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "opening Keychain entry for vault key");
      ASSERT_GT(e.chain().size(), 1u) << "the cause is kept";
      // An empty cause matches any text, so the second case checks only that a cause is kept.
      EXPECT_NE(e.full().find(c.cause), std::string::npos) << e.full();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A failed open must not leave a secrets file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "app" / "secrets.dat"));
  }
}

// Four-argument probe mode: after the key-store checks, the probe drives the real CLI against this
// loopback server inside the same private session.
TEST(KeyringTest, TheCliKeepsTheApiKeyInTheSecretStoreAndSendsIt) {
  TempDir home;
  api::LoopbackServer server;
  server.routes().Get("/api/local/v1/health", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("healthy", "text/plain");
  });
  // The health route answers "healthy" as plain text, which the CLI prints as a JSON string.
  server.start();
  auto result = platform::run_process(
      {"dbus-run-session", "--", KEYRING_PROBE_PATH, (home / "probe").string(), testing::cli_path(),
       (home / "user").string(), server.url()},
      isolated_session(home), {}, std::chrono::seconds(120));
  ASSERT_FALSE(result.timed_out);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  auto facts = nlohmann::json::parse(result.out);
  for (const char* step : {"cli_set_key", "cli_set_url", "cli_get_key", "cli_health"}) {
    EXPECT_EQ(facts[step]["status"], 0) << step << ": " << facts[step]["err"];
  }
  EXPECT_EQ(facts["cli_get_key"]["out"], "\"cli-key\"\n");
  EXPECT_EQ(facts["cli_health"]["out"], "\"healthy\"\n");
  EXPECT_EQ(facts["cli_create_ftp"]["status"], 0) << facts["cli_create_ftp"]["err"];
  // The blank host makes the connection test fail, yet the password was still moved out of the
  // older item first.
  EXPECT_EQ(facts["cli_test_ftp"]["out"], "{\"ok\":false,\"error\":\"host is empty\"}\n")
      << facts["cli_test_ftp"]["err"];
  EXPECT_EQ(facts["ftp_legacy_after_test"], false);
  EXPECT_EQ(facts["ftp_moved"], "older-ftp-password");
  auto seen = server.seen();
  // Only the health call reaches the server, and it must carry the key set through settings_set.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].api_key, "cli-key");

  // The CLI's data directory sits under the HOME passed to it with --home.
  const auto data = home / "user" / ".local/share/com.morvane.tessary";
  auto bytes = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(std::filesystem::exists(data / "secrets.dat"));
  // The API key must not appear as plain bytes in the secrets file.
  EXPECT_EQ(bytes(data / "secrets.dat").find("cli-key"), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    // starts_with also catches files whose names extend the database's name, so the key is looked
    // for in those too.
    if (e.path().filename().string().starts_with("morvane-local.db")) {
      EXPECT_EQ(bytes(e.path()).find("cli-key"), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace tessary
