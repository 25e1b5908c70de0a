// The delivery list of FTP sends on a real migrated database, read back with python3's csv
// module: ranges, per-file outcomes and their fallbacks, quoting, formula guards, file
// names, and a full disk that must leave the earlier file intact.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "delivery/csv_files.h"
#include "read_back.h"
#include "support/command_fixture.h"
#include "support/mounts.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// The eleven columns of every export, in this order; the header row is checked against it, and the
// first five fields of each line come from the send itself.
const std::vector<std::string> kHeader = {"send_id",
                                          "started_at",
                                          "finished_at",
                                          "destination_name",
                                          "destination_host",
                                          "send_status",
                                          "source_path",
                                          "filename",
                                          "bytes",
                                          "file_status",
                                          "error"};

// Sends are inserted by SQL rather than by sending, so each test controls the status, timestamps
// and raw JSON text exactly.
class DeliveryCsv : public ::testing::Test, public CommandFixture {
 protected:
  // Returns the new row id, which the export prints as send_id; finished_at is started_at for a
  // finished send and NULL otherwise.
  std::int64_t add(const std::string& started_at, const std::string& status,
                   const std::string& outcomes, const std::string& paths = "[]",
                   const std::string& destination = "Club", bool finished = true) {
    auto w = db().writer();
    SQLite::Statement q(*w,
                        "INSERT INTO ftp_sends (destination_name, destination_host, status, "
                        "started_at, finished_at, outcomes_json, file_paths_json) VALUES (?1, "
                        "'ftp.example.org', ?2, ?3, ?4, ?5, ?6)");
    q.bind(1, destination);
    q.bind(2, status);
    q.bind(3, started_at);
    if (finished) {
      q.bind(4, started_at);
    } else {
      // In SQLiteCpp, bind with only an index binds NULL.
      q.bind(4);
    }
    q.bind(5, outcomes);
    q.bind(6, paths);
    q.exec();
    return w->getLastInsertRowid();
  }
  Rows export_send(std::int64_t id) {
    const auto out = tmp_ / "one.csv";
    // The command resolves with the path it wrote.
    EXPECT_EQ(ok("delivery_csv_export_for_send", {{"sendId", id}, {"outputPath", out.string()}}),
              (ipc::Json{{"path", out.string()}}));
    auto rows = python_csv_rows(out);
    EXPECT_FALSE(rows.empty());
    if (!rows.empty()) {
      // The first parsed row must be the header; it is removed so callers see data lines only.
      EXPECT_EQ(rows.front(), kHeader);
      rows.erase(rows.begin());
    }
    return rows;
  }
  Rows export_range(const ipc::Json& from, const ipc::Json& to) {
    const auto out = tmp_ / "range.csv";
    ok("delivery_csv_export_for_range",
       {{"fromIso", from}, {"toIso", to}, {"outputPath", out.string()}});
    auto rows = python_csv_rows(out);
    // Unlike export_send, this drops the header unchecked, and an open end is passed as JSON null.
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
  }
  static std::vector<std::string> ids(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[0]);
    return out;
  }
  TempDir tmp_;
};

TEST_F(DeliveryCsv, RangesAreComparedAsStoredTextOldestFirst) {
  const auto a = std::to_string(add("2026-05-01 09:00:00", "success", "[]"));
  const auto b = std::to_string(add("2026-05-02 10:00:00", "success", "[]"));
  // b and c share a start time; they come back in insert order.
  const auto c = std::to_string(add("2026-05-02 10:00:00", "success", "[]"));
  const auto d = std::to_string(add("2026-05-03 08:00:00", "success", "[]"));

  struct Case {
    ipc::Json from, to;
    std::vector<std::string> want;
  };
  // Bounds are compared as text with the stored started_at: at index 10, 'T' (0x54) sorts above '
  // ' (0x20), so "2026-05-02T00:00:00" is above both 10:00 rows, and "2026-05-02" is a prefix, so
  // it sorts below every time of that day.
  const std::vector<Case> cases = {
      {nullptr, nullptr, {a, b, c, d}},
      {"2026-05-02 10:00:00", "2026-05-02 10:00:00", {b, c}},  // both ends inclusive
      {"2026-05-02T00:00:00", nullptr, {d}},  // 'T' sorts after the blank: its own date is out
      {nullptr, "2026-05-02T00:00:00", {a, b, c}},
      {nullptr, "2026-05-02", {a}},  // a date alone is before every time of that date
      {"2027-01-01", nullptr, {}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ids(export_range(k.from, k.to)), k.want) << k.from << " " << k.to;
  }
  // No match still writes the header.
  export_range("2030-01-01", nullptr);
  // Even with no rows, the file holds the header as one LF-terminated line.
  EXPECT_EQ(file_bytes(tmp_ / "range.csv"),
            "send_id,started_at,finished_at,destination_name,destination_host,send_status,"
            "source_path,filename,bytes,file_status,error\n");
}

TEST_F(DeliveryCsv, OutcomesAndTheirFallbacks) {
  struct Case {
    const char* what;
    std::string status, outcomes, paths;
    bool finished;
    Rows want;  // from column 6 (send_status) on, plus finished_at checked separately
  };
  // Outcomes may be objects, whose extra keys are ignored, or arrays of path, bytes, ok and error,
  // and an error with quotes and a newline survives the round trip; when the outcomes text is
  // empty or unreadable, the send's file_paths_json is used instead, with bytes 0 and a
  // file_status taken from the send status: ok for success, failed for failed or running.
  const std::vector<Case> cases = {
      {"outcomes as objects and arrays",
       "partial",
       R"([{"source_path":"/p/a.jpg","bytes":120,"ok":true,"error":null,"extra":1},)"
       R"(["/p/b.jpg",0,false,"STOR b.jpg: 452 \"disk\" full\nretry"]])",
       "[]",
       true,
       {{"partial", "/p/a.jpg", "a.jpg", "120", "ok", ""},
        {"partial", "/p/b.jpg", "b.jpg", "0", "failed", "STOR b.jpg: 452 \"disk\" full\nretry"}}},
      {"empty outcomes on success fall back to the requested paths",
       "success",
       "[]",
       R"(["/p/a.jpg","/p/b.jpg"])",
       true,
       {{"success", "/p/a.jpg", "a.jpg", "0", "ok", ""},
        {"success", "/p/b.jpg", "b.jpg", "0", "ok", ""}}},
      {"a send failed as a whole lists its paths as failed without the send's error",
       "failed",
       "[]",
       R"(["/p/a.jpg"])",
       true,
       {{"failed", "/p/a.jpg", "a.jpg", "0", "failed", ""}}},
      {"a still running send",
       "running",
       "[]",
       R"(["/p/a.jpg"])",
       false,
       {{"running", "/p/a.jpg", "a.jpg", "0", "failed", ""}}},
      {"a repeated key makes the array unreadable",
       "success",
       R"([{"source_path":"/p/x.jpg","source_path":"/p/y.jpg","ok":true}])",
       R"(["/p/z.jpg"])",
       true,
       {{"success", "/p/z.jpg", "z.jpg", "0", "ok", ""}}},
      {"negative bytes make it unreadable",
       "success",
       R"([{"source_path":"/p/x.jpg","bytes":-1,"ok":true}])",
       R"(["/p/z.jpg"])",
       true,
       {{"success", "/p/z.jpg", "z.jpg", "0", "ok", ""}}},
      {"fractional bytes make it unreadable",
       "success",
       R"([{"source_path":"/p/x.jpg","bytes":1.5,"ok":true}])",
       R"(["/p/z.jpg"])",
       true,
       {{"success", "/p/z.jpg", "z.jpg", "0", "ok", ""}}},
      {"trailing text makes it unreadable",
       "success",
       R"([{"source_path":"/p/x.jpg"}] x)",
       R"(["/p/z.jpg"])",
       true,
       {{"success", "/p/z.jpg", "z.jpg", "0", "ok", ""}}},
      {"missing keys take their defaults",
       "partial",
       R"([{"source_path":"/p/x.jpg"}])",
       "[]",
       true,
       {{"partial", "/p/x.jpg", "x.jpg", "0", "failed", ""}}},
      {"neither outcomes nor readable paths give one line",
       "failed",
       "not json",
       "{bad",
       true,
       {{"failed", "", "", "0", "", ""}}},
  };
  for (const auto& k : cases) {
    // Every case inserts a new send, so rows from earlier cases never reach this export.
    const auto id = add("2026-05-01 09:00:00", k.status, k.outcomes, k.paths, "Club", k.finished);
    const Rows rows = export_send(id);
    Rows tails;
    for (const auto& r : rows) {
      // ASSERT stops this test at a short line, before the indexed reads below could go past its
      // end.
      ASSERT_EQ(r.size(), 11u) << k.what;
      EXPECT_EQ(r[0], std::to_string(id)) << k.what;
      EXPECT_EQ(r[1], "2026-05-01 09:00:00") << k.what;
      EXPECT_EQ(r[2], k.finished ? "2026-05-01 09:00:00" : "") << k.what;
      EXPECT_EQ(r[3], "Club") << k.what;
      EXPECT_EQ(r[4], "ftp.example.org") << k.what;
      // Keeps fields 5 to 10, send_status onward, for comparison with want.
      tails.push_back({r.begin() + 5, r.end()});
    }
    EXPECT_EQ(tails, k.want) << k.what;
  }
}

TEST_F(DeliveryCsv, QuotingFormulaGuardAndFileNames) {
  // The destination name begins with '=' and holds quotes and a comma, and the last outcome's
  // error also begins with '='.
  const auto id = add("2026-05-01 09:00:00", "partial",
                      R"([["/photos/game/IMG_0001.JPG",1,true,null],)"
                      R"(["/photos/game/",1,true,null],["/",1,true,null],)"
                      R"(["/photos//game/./x.jpg",1,true,null],["/photos/..",1,true,null],)"
                      R"(["/in/+1 cheer.jpg",1,true,null],["/in/-3",1,true,null],)"
                      R"(["/in/12.5",1,true,"=cmd|' /C calc'!A0"]])",
                      "[]", "=HYPERLINK(\"http://x\",\"Club, A\")");
  const auto out = tmp_ / "q.csv";
  ok("delivery_csv_export_for_send", {{"sendId", id}, {"outputPath", out.string()}});
  const Rows rows = python_csv_rows(out);
  // The header plus one line per outcome, eight in all.
  ASSERT_EQ(rows.size(), 9u);
  struct Want {
    std::string source, name;
  };
  // The filename is the last non-empty part once '//' and '.' are dropped: a trailing slash gives
  // "game", "/" stays "/", and a path ending in ".." is kept whole; "+1 cheer.jpg" gets a leading
  // apostrophe while "-3" and "12.5" do not.
  const std::vector<Want> want = {{"/photos/game/IMG_0001.JPG", "IMG_0001.JPG"},
                                  {"/photos/game/", "game"},
                                  {"/", "/"},
                                  {"/photos//game/./x.jpg", "x.jpg"},
                                  {"/photos/..", "/photos/.."},
                                  {"/in/+1 cheer.jpg", "'+1 cheer.jpg"},
                                  {"/in/-3", "-3"},
                                  {"/in/12.5", "12.5"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i + 1][6], want[i].source);
    EXPECT_EQ(rows[i + 1][7], want[i].name);
    // Every line carries the guarded destination, with its quotes and comma intact after parsing.
    EXPECT_EQ(rows[i + 1][3], "'=HYPERLINK(\"http://x\",\"Club, A\")");
  }
  EXPECT_EQ(rows[8][10], "'=cmd|' /C calc'!A0");
  // The header is never quoted and lines end with LF alone.
  const std::string text = file_bytes(out);
  // rfind from position 0 checks the prefix: the header's first field is not quoted.
  EXPECT_EQ(text.rfind("send_id,started_at,", 0), 0u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(DeliveryCsv, FailuresAndReplacement) {
  // An unknown send rejects before any file is created.
  EXPECT_EQ(error("delivery_csv_export_for_send",
                  {{"sendId", 4242}, {"outputPath", (tmp_ / "x.csv").string()}}),
            "send 4242 not found");
  EXPECT_FALSE(fs::exists(tmp_ / "x.csv"));

  const auto id = add("2026-05-01 09:00:00", "success", R"([["/p/a.jpg",5,true,null]])");
  // A missing parent folder is made; an existing file is replaced whole.
  const auto out = tmp_ / "new" / "deeper" / "d.csv";
  ok("delivery_csv_export_for_send", {{"sendId", id}, {"outputPath", out.string()}});
  { std::ofstream(out) << std::string(10000, '#'); }
  ok("delivery_csv_export_for_send", {{"sendId", id}, {"outputPath", out.string()}});
  // Only the header plus one outcome line remain, with no trace of the longer content.
  EXPECT_EQ(python_csv_rows(out).size(), 2u);
  EXPECT_EQ(file_bytes(out).find('#'), std::string::npos);

  // A folder in the way of the file.
  fs::create_directories(tmp_ / "taken.csv");
  // A directory at the output path fails with the same "creating" message that the full-disk case
  // expects.
  EXPECT_EQ(error("delivery_csv_export_for_send",
                  {{"sendId", id}, {"outputPath", (tmp_ / "taken.csv").string()}}),
            "creating " + (tmp_ / "taken.csv").string());
}

// No command fixture here: the mount namespace must be entered before any thread starts.
TEST(DeliveryCsvOnFullDisk, LeavesTheEarlierFileIntact) {
  std::string why;
  // When a private mount namespace cannot be entered, the test is skipped, with the reason in why.
  if (!enter_private_mount_namespace(&why)) GTEST_SKIP() << why;
  TempDir tmp;
  const auto disk = tmp / "disk";
  mount_tmpfs(disk);
  const auto out = disk / "sent.csv";
  delivery::FtpSend small;
  small.id = 1;
  small.status = "success";
  small.outcomes_json = R"([["/p/a.jpg",5,true,null]])";
  // Calls the writer directly with an in-memory send, so no database or command thread is
  // involved.
  delivery::write_delivery_csv(out, {small});
  const std::string before = file_bytes(out);

  // Fill the rest of the 4 MB disk, then export something bigger than what is left.
  { std::ofstream(disk / "filler", std::ios::binary) << std::string(3 * 1024 * 1024, 'f'); }
  delivery::FtpSend big = small;
  // Forty thousand outcomes, each with a path of about 38 bytes, put more than 1.5 MB of paths
  // alone into the CSV, beyond the roughly 1 MB left on the disk.
  big.outcomes_json = "[";
  for (int i = 0; i < 40000; ++i) {
    big.outcomes_json += (i ? "," : "") + std::string(R"(["/photos/some/long/folder/IMG_)") +
                         std::to_string(i) + R"(.JPG",123456,true,null])";
  }
  big.outcomes_json += "]";
  // The write must fail with an Error naming the target, rather than succeed.
  try {
    delivery::write_delivery_csv(out, {big});
    ADD_FAILURE() << "the export fit on a full disk";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "creating " + out.string());
  }
  // The earlier file is unchanged byte for byte, so the failed write never truncated it or wrote
  // into it.
  EXPECT_EQ(file_bytes(out), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // No partial or temporary file is left beside it: only filler and sent.csv remain.
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "sent.csv"}));
  unmount(disk);
}

}  // namespace
}  // namespace tessary::testing
