// The diagnostics report with real processes, folders and a real database.
#include "commands/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <SQLiteCpp/Database.h>

#include "support/cli.h"
#include "support/command_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The keys the command line prints, in the order it prints them. The command-line test compares
// this whole list, so a renamed, reordered, missing or extra field fails it.
const std::vector<std::string> kFields = {
    "app_version",      "build_profile",   "identifier",        "macos_version",
    "arch",             "home",            "cache_dir",         "cache_exists",
    "cache_count",      "cache_bytes",     "sample_thumb",      "exiftool_path",
    "exiftool_exists",  "engine_available", "engine_coreml",    "engine_recognizer",
    "engine_init_error", "engine_selftest", "exiftool_ver",     "db_writable",
    "db_error",         "subjects_count",  "categories_count"};

// Collects the object's keys in the order the Json iterates them, so the order of the fields can
// be checked as well as the set.
std::vector<std::string> keys_of(const ipc::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Combines a gtest fixture with CommandFixture, which supplies the home_, app_ and db() used
// below.
class Diagnostics : public ::testing::Test, public tessary::testing::CommandFixture {
 protected:
  // Probes that look at the test's own folders.
  DiagnosticsProbes probes_with(const fs::path& exiftool) {
    DiagnosticsProbes p;
    // The path is captured by value, so each case can point the probe at a different script.
    p.exiftool_path = [exiftool] { return exiftool; };
    // Points the cache probe into the test's own home, so no real user cache is read. It captures
    // this, so the probes must not outlive the fixture.
    p.cache_dir = [this]() -> std::optional<fs::path> { return home_ / "cache/browse-thumbs"; };
    return p;
  }

  // Writes a shell script and sets its mode. The default 0755 makes it runnable, while 0644 gives
  // a file that exists but cannot be run.
  fs::path script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path p = home_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before chmod.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p;
  }

  // Runs the real diagnostics_report against the fixture's app and database, with only the two
  // probes replaced.
  ipc::Json report(const DiagnosticsProbes& p) { return diagnostics_report(app_, db(), p); }
};

TEST_F(Diagnostics, ExifToolOutcomes) {
  // Each case gives the program to run, the text exiftool_ver must start with, and the expected
  // exiftool_exists.
  struct Case {
    fs::path program;
    std::string version_prefix;
    bool exists;
  } cases[] = {
      {script("ok", "echo ' 12.57 '"), "OK — v12.57", true},
      {script("fails", "echo 'boom' >&2; exit 3"), "EXEC FAILED (status 3): boom", true},
      {script("not-executable", "echo 1", 0644), "COULD NOT EXECUTE (Gatekeeper/quarantine?): ",
       true},
  };
  // The padded ' 12.57 ' must come out as "v12.57", so the reported version is trimmed. A non-zero
  // exit reports the status and the stderr text.
  for (const auto& c : cases) {
    auto r = report(probes_with(c.program));
    EXPECT_EQ(r["exiftool_path"], c.program.string());
    EXPECT_EQ(r["exiftool_exists"], c.exists);
    // rfind(prefix, 0) == 0 is a starts-with test, so any detail after the prefix may vary.
    EXPECT_EQ(r["exiftool_ver"].get<std::string>().rfind(c.version_prefix, 0), 0u)
        << r["exiftool_ver"];
  }

  DiagnosticsProbes missing = probes_with("");
  // A probe that throws is not an error for the report: the message goes into both the path and
  // version fields, and exists is false.
  missing.exiftool_path = []() -> fs::path { throw Error("exiftool binary not found"); };
  auto r = report(missing);
  EXPECT_EQ(r["exiftool_path"], "(not found: exiftool binary not found)");
  EXPECT_EQ(r["exiftool_exists"], false);
  EXPECT_EQ(r["exiftool_ver"], "NOT FOUND: exiftool binary not found");
}

TEST_F(Diagnostics, CacheFolderCountsRegularFilesOnly) {
  auto probes = probes_with(script("ok", "echo 12.57"));
  // Before the folder exists, the counts are zero and there is no sample.
  auto none = report(probes);
  EXPECT_EQ(none["cache_exists"], false);
  EXPECT_EQ(none["cache_count"], 0);
  EXPECT_EQ(none["cache_bytes"], 0);
  EXPECT_TRUE(none["sample_thumb"].is_null());

  fs::path cache = home_ / "cache/browse-thumbs";
  fs::create_directories(cache / "sub");
  std::ofstream(home_ / "outside.jpg") << "12345";
  // A subfolder and a link to a regular file outside the cache are set up here. Neither may be
  // counted, so only regular files inside the folder count.
  fs::create_symlink(home_ / "outside.jpg", cache / "link.jpg");
  auto only_links = report(probes);
  EXPECT_EQ(only_links["cache_exists"], true);
  EXPECT_EQ(only_links["cache_count"], 0) << "a subfolder and a link are not counted";

  std::ofstream(cache / "a.jpg") << "123";
  std::ofstream(cache / "b.jpg") << "1234567";
  auto two = report(probes);
  EXPECT_EQ(two["cache_count"], 2);
  // The two files are 3 + 7 bytes, so the total is 10.
  EXPECT_EQ(two["cache_bytes"], 10);
  auto sample = two["sample_thumb"].get<std::string>();
  // Either file may be the sample, since the order of directory listing is unspecified.
  EXPECT_TRUE(sample == (cache / "a.jpg").string() || sample == (cache / "b.jpg").string());
}

TEST_F(Diagnostics, WithoutAnEngineTheEngineFieldsSaySo) {
  auto r = report(probes_with(script("ok", "echo 12.57")));
  EXPECT_EQ(r["engine_available"], false);
  EXPECT_EQ(r["engine_coreml"], false);
  EXPECT_EQ(r["engine_recognizer"], "(unavailable)");
  // No engine is registered and the resource folder holds no models, so the init error points at
  // the setup script.
  EXPECT_EQ(r["engine_init_error"], "model files not found — run `bash scripts/setup-models.sh`");
  EXPECT_EQ(r["engine_selftest"], "(engine unavailable — see init error)");
}

TEST_F(Diagnostics, ALockedDatabaseIsNotWritableAndCountsStillRun) {
  // A second connection takes an exclusive lock, so the report's write check fails with the lock
  // error while the counts still come back.
  SQLite::Database other(db().path().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN EXCLUSIVE");
  auto r = report(probes_with(script("ok", "echo 12.57")));
  // Releases the lock before the assertions and before the fixture's database is used again.
  other.exec("ROLLBACK");
  EXPECT_EQ(r["db_writable"], false);
  EXPECT_EQ(r["db_error"], "database is locked");
  EXPECT_EQ(r["subjects_count"], 0);
  EXPECT_EQ(r["categories_count"], 0);

  // With these tables gone, the category count fails and is reported as -1, while the database
  // stays writable and db_error stays null.
  db().writer()->exec("DROP TABLE subcategories; DROP TABLE categories");
  auto dropped = report(probes_with(script("ok", "echo 12.57")));
  EXPECT_EQ(dropped["db_writable"], true);
  EXPECT_TRUE(dropped["db_error"].is_null());
  EXPECT_EQ(dropped["categories_count"], -1);
}

TEST_F(Diagnostics, NoHomeFolderFailsTheReport) {
  auto probes = probes_with("");
  // An empty optional means there is no home folder. The report then throws instead of returning a
  // partial result.
  probes.cache_dir = [] { return std::optional<fs::path>(); };
  EXPECT_THROW(report(probes), Error);
}

// Runs end to end through the command line, using the exiftool found on the machine and a
// temporary home.
TEST(DiagnosticsCli, PrintsEveryFieldInOrderWithTheRealExifTool) {
  tessary::testing::TempDir home;
  auto r = tessary::testing::invoke_cli(home.path(), "diagnostics_report", "{}", "off");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = ipc::Json::parse(r.out);
  EXPECT_EQ(keys_of(report), kFields);
  EXPECT_EQ(report["app_version"], "0.1.1");
  EXPECT_EQ(report["identifier"], "com.morvane.tessary");
  EXPECT_EQ(report["home"], home.path().string());
  // Without a probe, the cache folder is derived from the home as
  // .cache/<identifier>/browse-thumbs.
  EXPECT_EQ(report["cache_dir"],
            (home.path() / ".cache/com.morvane.tessary/browse-thumbs").string());
  EXPECT_EQ(report["exiftool_exists"], true);
  // Only the major version 12 is pinned, so minor updates of the installed tool still pass.
  EXPECT_EQ(report["exiftool_ver"].get<std::string>().rfind("OK — v12.", 0), 0u)
      << report["exiftool_ver"];
  EXPECT_EQ(report["db_writable"], true);
  EXPECT_EQ(report["subjects_count"], 0);
  // The OS version must really be read, not fall back to the placeholder.
  EXPECT_NE(report["macos_version"], "(unknown)");
}

}  // namespace
}  // namespace tessary
