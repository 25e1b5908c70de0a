// The real tessary-cli binary, as a user or a script runs it.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/process.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

// Start-up logs at info level to stderr; these cases compare stderr exactly.
constexpr const char* kQuiet = "off";

// Command names match case-sensitively: the lower-case form of this name is accepted in the next
// case, while this one is reported as not found on stderr with nothing on stdout.
TEST(Cli, UnknownCommandIsRefusedNonZero) {
  TempDir home;
  auto r = invoke_cli(home.path(), "Set_pairmark_active", "{}", kQuiet);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err, "Command Set_pairmark_active not found\n");
  EXPECT_EQ(r.out, "");
}

// A missing key names the argument and the command, then repeats the command in the inner reason,
// all on one line.
TEST(Cli, ArgumentErrorIsPrintedExactly) {
  TempDir home;
  auto r = invoke_cli(home.path(), "set_pairmark_active", "{}", kQuiet);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "invalid args `active` for command `set_pairmark_active`: command set_pairmark_active "
            "missing required key active\n");
}

// Logging stays on here, so stdout must still hold only the result: a command with no value prints
// JSON null plus a newline.
TEST(Cli, ResultIsPrintedAsJson) {
  TempDir home;
  auto r = invoke_cli(home.path(), "set_pairmark_active", R"({"active": true})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

// force_quit leaves with status 0 and prints no result at all.
TEST(Cli, ForceQuitEndsWithStatusZeroAndNoAnswer) {
  TempDir home;
  auto r = invoke_cli(home.path(), "force_quit", "{}");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// Unparsable arguments give status 2, apart from command failures, which end with 1 (see the next
// test). Only a substring is checked, so the rest of the message may change.
TEST(Cli, BadJsonIsAUsageError) {
  TempDir home;
  auto r = invoke_cli(home.path(), "set_pairmark_active", "{");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("invalid JSON arguments"), std::string::npos) << r.err;
}

// The command-line program runs with no session bus (support/cli.cc), so no Secret
// Service: every command that needs the secret store says so and why, as the UI shows it.
TEST(Cli, WithoutASecretServiceCommandsNameTheClosedSecretStore) {
  // One home is shared by every case; each case must exit 1 with exactly its message on stderr.
  TempDir home;
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"settings_get", R"({"key": "vps_api_key"})",
       "the secret store is not open, so the API key cannot be read"},
      {"settings_set", R"({"key": "vps_api_key", "value": "k"})",
       "the secret store is not open, so the API key cannot be saved"},
      {"processing_vps_health", "{}",
       "the secret store is not open, so the API key cannot be read"},
      {"catalog_sync_qr", "{}",
       "the secret store is not open, so the pairing token cannot be read"},
  };
  for (const auto& c : cases) {
    auto r = invoke_cli(home.path(), c.name, c.args, kQuiet);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out;
    EXPECT_EQ(r.err, std::string(c.error) + "\n") << c.name;
  }
  // Settings without a secret still work.
  auto r = invoke_cli(home.path(), "settings_get", R"({"key": "vps_base_url"})", kQuiet);
  // Only the status is checked here, not the value read.
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(Cli, SigabrtEndsARunningProcessWithStatusZero) {
  TempDir home;
  // serve first prints one {"ready":true} line; waiting for it makes SIGABRT reach a running
  // server, not one still starting.
  auto child = platform::Child::spawn({cli_path(), "--home", home.path().string(), "serve"});
  auto ready = child.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, R"({"ready":true})");
  child.send_signal(SIGABRT);
  auto r = child.communicate({}, std::chrono::seconds(30));
  // A term_signal of 0 means the process exited by itself rather than being killed by the signal.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(Cli, ServeAnswersEachLineWithItsId) {
  TempDir home;
  // Both requests go in on stdin, which then ends; serve must finish with status 0 once input runs
  // out.
  auto r = platform::run_process({cli_path(), "--home", home.path().string(), "serve"}, {},
                                 R"({"id":1,"cmd":"set_pairmark_active","args":{"active":true}})"
                                 "\n"
                                 R"({"id":2,"cmd":"nope","args":{}})"
                                 "\n",
                                 std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Answers are found by substring, so their order and any other output do not matter.
  EXPECT_NE(r.out.find(R"({"id":1,"ok":null})"), std::string::npos) << r.out;
  // An unknown command in serve becomes an error answer with the request's id, and the next line
  // is still handled.
  EXPECT_NE(r.out.find(R"({"id":2,"error":"Command nope not found"})"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessary::testing
