// Job photos: folder and path scans on generated trees, the fingerprint, the photo list,
// the status counts and the operations other modules share.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

#include "jobs/fingerprint.h"
#include "jobs/job_photos.h"
#include "jobs/jobs_fixture.h"
#include "jobs/scan.h"
#include "platform/process.h"
#include "support/cli.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Creates missing parent folders first. The default content is the single byte "x", so files
// written with it share a fingerprint.
void write_file(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Fixture with one organization, a default job and a temporary folder for generated trees and
// links.
class Scans : public JobsTest {
 protected:
  void SetUp() override {
    org_id = org("North");
    job = insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('J', 'J', " +
                 std::to_string(org_id) + ")");
  }

  // A job_id of 0 means the fixture's default job.
  ipc::Json scan_folder(const std::string& folder, bool recursive, std::int64_t job_id = 0) {
    return ok("processing_scan_folder",
              {{"jobId", job_id ? job_id : job}, {"folder", folder}, {"recursive", recursive}});
  }

  // Builds the expected scan summary. root echoes the scanned path, and errors lists files that
  // could not be fingerprinted.
  static ipc::Json summary(const std::string& root, int seen, int inserted, int present,
                           int unsupported, const Strings& errors = {}) {
    return {{"root", root},
            {"total_seen", seen},
            {"inserted", inserted},
            {"already_present", present},
            {"skipped_unsupported", unsupported},
            {"hash_errors", errors}};
  }

  // The stored paths of the job, in the list's order.
  Strings stored(std::int64_t job_id = 0) {
    // Collects file_path from each photo the list command returns.
    Strings out;
    for (const auto& p : ok("processing_list_photos", {{"jobId", job_id ? job_id : job}})) {
      out.push_back(p["file_path"].get<std::string>());
    }
    return out;
  }

  // Root of the per-test temporary tree. Paths are built under it with the / operator.
  TempDir files;
  std::int64_t org_id = 0, job = 0;
};

// Each case builds its tree, scans it twice into its own job, and checks the counts and the stored
// paths after both scans.
TEST_F(Scans, FolderScanCountsWhatItSeesAndStoresPhotosOnce) {
  // seen counts every file the scan considers, unsupported counts those that are not photos, and
  // inserted counts new rows.
  struct Case {
    std::string name;
    Strings tree;                                            // files, relative to the case folder
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, relative
    std::string scan;  // what is scanned, relative ("" = folder)
    bool recursive;
    int seen, inserted, unsupported;
    Strings rows;  // stored paths, relative, in list order
  };
  // A sidecar and a text file count as seen but unsupported. Files in subfolders are not even seen
  // without recursion. Links inside the folder are not counted at all, while a root that is itself
  // a link is followed. A missing root gives all zeros without an error.
  const std::vector<Case> cases = {
      {"raw photo beside its sidecar and a text file",
       {"IMG_1.CR3", "IMG_1.xmp", "notes.txt"},
       {},
       "",
       false,
       3,
       1,
       2,
       {"IMG_1.CR3"}},
      {"subfolder left out without recursion",
       {"a.jpg", "sub/b.jpg", "sub/deeper/c.NEF"},
       {},
       "",
       false,
       1,
       1,
       0,
       {"a.jpg"}},
      {"subfolders walked with recursion",
       {"a.jpg", "sub/b.jpg", "sub/deeper/c.NEF"},
       {},
       "",
       true,
       3,
       3,
       0,
       {"a.jpg", "sub/b.jpg", "sub/deeper/c.NEF"}},
      {"hidden photo taken like any other",
       {".hidden.jpg"},
       {},
       "",
       false,
       1,
       1,
       0,
       {".hidden.jpg"}},
      {"link inside the folder neither followed nor taken",
       {"a.jpg"},
       {{"link.jpg", "../outside.jpg"}, {"linkdir", "../outdir"}},
       "",
       true,
       1,
       1,
       0,
       {"a.jpg"}},
      {"the scanned folder may itself be a link",
       {},
       {{"via", "../target"}},
       "via",
       false,
       1,
       1,
       0,
       {"via/t.jpg"}},
      {"a photo file given as the folder is taken alone",
       {"one.png", "two.png"},
       {},
       "one.png",
       true,
       1,
       1,
       0,
       {"one.png"}},
      {"a missing folder counts nothing", {}, {}, "missing", true, 0, 0, 0, {}},
  };
  // Each case gets its own folder and its own job, so stored paths never mix between cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path base = files / ("case" + std::to_string(i));
    const fs::path dir = base / "dir";
    fs::create_directories(dir);
    // The link targets exist in every case, so the link cases show that the scanner skips links,
    // not that the links dangle.
    write_file(base / "outside.jpg");
    write_file(base / "outdir/x.jpg");
    write_file(base / "target/t.jpg");
    for (const auto& f : c.tree) write_file(dir / f);
    // Targets are relative to the link's own folder, so "../outside.jpg" points at
    // base/outside.jpg.
    for (const auto& [link, target] : c.links) fs::create_symlink(target, dir / link);
    const std::string root = c.scan.empty() ? dir.string() : (dir / c.scan).string();
    const auto job_id = insert("INSERT INTO jobs (external_id, name, organization_id) VALUES ('c" +
                               std::to_string(i) + "', 'c', " + std::to_string(org_id) + ")");

    EXPECT_EQ(scan_folder(root, c.recursive, job_id),
              summary(root, c.seen, c.inserted, 0, c.unsupported));
    Strings want;
    // Stored paths are absolute and keep the path as scanned. In the link-root case the row is
    // via/t.jpg, not target/t.jpg.
    for (const auto& r : c.rows) want.push_back((dir / r).string());
    EXPECT_EQ(stored(job_id), want);
    // A second scan finds every photo already there and writes nothing.
    EXPECT_EQ(scan_folder(root, c.recursive, job_id),
              summary(root, c.seen, 0, c.inserted, c.unsupported));
    EXPECT_EQ(stored(job_id), want);
  }
}

// All three files are fingerprinted and stored as pending. Two of them share the content "abc"
// under different paths.
TEST_F(Scans, StoredRowsCarryTheFingerprintAndThePathAsText) {
  const fs::path dir = files / "card";
  write_file(dir / "empty.jpg", "");
  write_file(dir / "abc.jpg", "abc");
  // A name that is not UTF-8 is stored with U+FFFD, and its bytes are still read.
  write_file(dir / "bad\xff.jpg", "abc");
  EXPECT_EQ(scan_folder(dir.string(), false), summary(dir.string(), 3, 3, 0, 0));
  // Ordering by path gives abc, then bad, then empty.
  Strings rows = texts(
      "SELECT file_path || ' ' || file_hash || ' ' || status FROM job_photos "
      "ORDER BY file_path");
  // The fingerprint is a hash part, a dash and the file size: "-3" for three bytes and "-0" for
  // the empty file. The two "abc" files get the same fingerprint.
  EXPECT_EQ(rows, (Strings{(dir / "abc.jpg").string() + " fc17b883ee074f58-3 pending",
                           (dir / "bad\xef\xbf\xbd.jpg").string() + " fc17b883ee074f58-3 pending",
                           (dir / "empty.jpg").string() + " af63bd4c8601b7df-0 pending"}));
}

// A path scan takes each given path that is a regular file, resolving links, and skips missing
// paths and folders without counting them.
TEST_F(Scans, PathScanTakesOnlyRegularFilesAsGiven) {
  const fs::path dir = files / "sel";
  write_file(dir / "a.jpg");
  write_file(dir / "notes.txt");
  fs::create_symlink(dir / "a.jpg", dir / "link.jpg");
  // Six paths are given. missing.jpg and the folder are not seen. a.jpg and link.jpg are inserted,
  // notes.txt is unsupported, and the second a.jpg is already present, giving 4 seen, 2 inserted,
  // 1 present and 1 unsupported.
  const Strings paths = {(dir / "missing.jpg").string(), dir.string(),
                         (dir / "a.jpg").string(),       (dir / "link.jpg").string(),
                         (dir / "notes.txt").string(),   (dir / "a.jpg").string()};
  EXPECT_EQ(ok("processing_scan_paths", {{"jobId", job}, {"paths", paths}}),
            summary("(selection of 6 files)", 4, 2, 1, 1));
  // The link is stored under its own path, beside the file it points to.
  EXPECT_EQ(stored(), (Strings{(dir / "a.jpg").string(), (dir / "link.jpg").string()}));
  // The root label counts the given paths, here zero.
  EXPECT_EQ(ok("processing_scan_paths", {{"jobId", job}, {"paths", Strings{}}}),
            summary("(selection of 0 files)", 0, 0, 0, 0));
}

// A database error ends the scan with the error text, and no rows are left behind.
TEST_F(Scans, DatabaseFailureEndsTheScanWithNothingInserted) {
  const fs::path dir = files / "card";
  for (const char* f : {"a.jpg", "b.jpg", "c.jpg"}) write_file(dir / f);
  // The second insert fails, whichever file the folder lists first.
  exec(
      "CREATE TEMP TRIGGER block BEFORE INSERT ON job_photos "
      "WHEN (SELECT COUNT(*) FROM job_photos) > 0 BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The command returns the trigger's own message as its error.
  EXPECT_EQ(error("processing_scan_folder",
                  {{"jobId", job}, {"folder", dir.string()}, {"recursive", false}}),
            "disk says no");
  // The first row, which the trigger let through, is gone as well, so the scan's inserts are
  // undone together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos"), 0);
  // The trigger is dropped so that the next scan fails only on the foreign key.
  exec("DROP TRIGGER temp.block");
  // A job id that names no job: the foreign key refuses the first insert.
  EXPECT_EQ(error("processing_scan_folder",
                  {{"jobId", 999}, {"folder", dir.string()}, {"recursive", false}}),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos"), 0);
  // With nothing to insert there is nothing to refuse.
  EXPECT_EQ(ok("processing_scan_folder",
               {{"jobId", 999}, {"folder", (dir / "none").string()}, {"recursive", false}}),
            summary((dir / "none").string(), 0, 0, 0, 0));
}

// rchar of /proc/self/io: bytes this process asked read() and pread() for.
std::int64_t bytes_read() {
  // Reads key and value pairs until the rchar line is found, and returns -1 if it never appears.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

// Scans 500 sparse files of 20 MiB each and checks that each costs about one 64 KiB read. Reading
// them in full would mean about 10 GiB.
TEST_F(Scans, LargeFilesCostOneSmallReadEach) {
  constexpr int kFiles = 500;
  constexpr off_t kSize = 20 * 1024 * 1024;
  const fs::path dir = files / "raw";
  fs::create_directories(dir);
  for (int i = 0; i < kFiles; ++i) {
    const auto p = dir / ("IMG_" + std::to_string(i) + ".CR3");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no disk used
    ::close(fd);
  }
  // The rchar delta also counts any other reads made during the scan, hence the 4 KiB of slack per
  // file.
  const auto before = bytes_read();
  const auto first = jobs::scan_folder(db(), job, dir.string(), false);
  const auto read = bytes_read() - before;
  RecordProperty("bytes_read_per_file", std::to_string(read / kFiles));
  EXPECT_EQ(first.inserted, kFiles);
  // For 500 files the bound is 500 × 69,632 = 34,816,000 bytes at most and 500 × 65,536 =
  // 32,768,000 bytes at least.
  EXPECT_LE(read, kFiles * (65536 + 4096)) << read;
  EXPECT_GE(read, kFiles * 65536) << read;
  // The second scan finds all 500 already present and inserts none.
  const auto second = jobs::scan_folder(db(), job, dir.string(), false);
  EXPECT_EQ(second.inserted, 0);
  EXPECT_EQ(second.already_present, kFiles);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_path) FROM job_photos"), kFiles);
  // All the files are zero-filled and the same size, so they share one fingerprint while keeping
  // distinct paths.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_hash) FROM job_photos"), 1);
}

// The fingerprint depends only on the first 65,536 bytes and the file size. Bytes beyond that do
// not change it.
TEST(Fingerprint, ReadsTheFirst64KiBAndTheSize) {
  TempDir dir;
  // Exactly 64 KiB, so anything appended lies past the part that is read.
  const std::string head(65536, 'h');
  const struct {
    std::string name, bytes;
  } files[] = {{"abc", "abc"},
               {"empty", ""},
               {"tail1", head + "tail-one"},
               {"tail2", head + "tail-two"},
               {"longer", head + "tail-three"},
               {"head", "H" + head.substr(1) + "tail-one"}};
  for (const auto& f : files) write_file(dir / f.name, f.bytes);
  EXPECT_EQ(jobs::job_photo_fingerprint(dir / "abc"), "fc17b883ee074f58-3");
  EXPECT_EQ(jobs::job_photo_fingerprint(dir / "empty"), "af63bd4c8601b7df-0");
  // Same first 64 KiB and size: same fingerprint; a different size or head: another one.
  const auto t1 = jobs::job_photo_fingerprint(dir / "tail1");
  EXPECT_EQ(t1, jobs::job_photo_fingerprint(dir / "tail2"));
  EXPECT_NE(t1, jobs::job_photo_fingerprint(dir / "longer"));
  EXPECT_NE(t1, jobs::job_photo_fingerprint(dir / "head"));
  // The size is in hex: 65,536 + 8 bytes of "tail-one" is 65,544, which is 0x10008. "tail-three"
  // is two bytes longer and changes the suffix.
  EXPECT_TRUE(t1.ends_with("-10008")) << t1;
  // A missing file throws Error, whose full() message names the path and the OS error.
  try {
    jobs::job_photo_fingerprint(dir / "missing");
    ADD_FAILURE() << "a missing file has no fingerprint";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "reading metadata of " + (dir / "missing").string() +
                            ": No such file or directory (os error 2)");
  }
}

// A status outside the counted buckets, such as "Stamped", adds to total only, so the buckets sum
// to 3 while total is 4.
TEST_F(Scans, StatusCountsAndTheOrderedPhotoList) {
  photo(job, "/p/b.jpg", "pending");
  photo(job, "/p/B.jpg", "pending");
  photo(job, "/p/\xc3\xa9.jpg", "embedded");
  photo(job, "/p/a.jpg", "Stamped");
  exec(
      "UPDATE job_photos SET ocr_miss_visible_jersey = 1, match_confidence = 1 "
      "WHERE file_path = '/p/a.jpg'");
  EXPECT_EQ(ok("processing_status_counts", {{"jobId", job}}), (ipc::Json{{"total", 4},
                                                                         {"pending", 2},
                                                                         {"matched", 0},
                                                                         {"embedded", 1},
                                                                         {"unmatched", 0},
                                                                         {"error", 0},
                                                                         {"skipped", 0}}));
  EXPECT_EQ(ok("processing_status_counts", {{"jobId", 999}})["total"], 0);
  // The list sorts by path bytes: "B" comes before "a" and "b", and the UTF-8 "é" (lead byte 0xC3)
  // comes last.
  EXPECT_EQ(stored(), (Strings{"/p/B.jpg", "/p/a.jpg", "/p/b.jpg", "/p/\xc3\xa9.jpg"}));
  const auto list = ok("processing_list_photos", {{"jobId", job}});
  // list[1] is /p/a.jpg, the only row given the jersey flag and a confidence.
  EXPECT_EQ(keys_of(list[1]),
            (Strings{"id", "job_id", "file_path", "file_hash", "detected_subject_id",
                     "match_confidence", "stamped_values", "status", "error_message",
                     "processed_at", "ocr_miss_visible_jersey", "excluded_from_calibration"}));
  EXPECT_EQ(list[1]["ocr_miss_visible_jersey"], true);
  EXPECT_EQ(list[1]["excluded_from_calibration"], false);
  EXPECT_EQ(list[1]["match_confidence"], 1.0);
  // list[0] is /p/B.jpg, whose confidence was never set.
  EXPECT_EQ(list[0]["match_confidence"], nullptr);
  EXPECT_EQ(ok("processing_list_photos", {{"jobId", 999}}), ipc::Json::array());
}

// Each call writes the status, message and values together. An empty optional stores NULL,
// replacing the earlier value.
TEST_F(Scans, StatusUpdateWritesStatusMessageAndValuesTogether) {
  const auto id = photo(job, "/p/a.jpg");
  // Prints nulls as '-' and processed_at as 1 when set.
  auto row = [&] {
    return texts(
               "SELECT status || '|' || ifnull(error_message, '-') || '|' || "
               "ifnull(stamped_values, '-') || '|' || (processed_at IS NOT NULL) "
               "FROM job_photos WHERE id = " +
               std::to_string(id))
        .at(0);
  };
  // Takes a writer connection for each update.
  auto set = [&](std::int64_t photo_id, const std::string& status,
                 const std::optional<std::string>& message,
                 const std::optional<std::string>& values) {
    auto w = db().writer();
    jobs::update_job_photo_status(*w, photo_id, status, message, values);
  };
  set(id, "error", "exiftool failed", "{\"k\":1}");
  EXPECT_EQ(row(), "error|exiftool failed|{\"k\":1}|1");
  set(id, "embedded", std::nullopt, "{\"k\":2}");
  EXPECT_EQ(row(), "embedded|-|{\"k\":2}|1");
  set(id, "matched", std::nullopt, std::nullopt);
  EXPECT_EQ(row(), "matched|-|-|1");
  set(4242, "matched", std::nullopt, std::nullopt);  // an unknown id is no error
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_photos"), 1);
}

// map_embedding_row throws on a third column that is not a blob. The loop keeps the rows read
// before it and stops at the first failing row.
TEST_F(Scans, EmbeddingRowsEndAtTheFirstThatIsNotABlob) {
  const struct {
    const char* third;
    const char* error;
  } cases[] = {{"NULL", "Invalid column type Null at index: 2, name: column3"},
               {"'text'", "Invalid column type Text at index: 2, name: column3"},
               {"7", "Invalid column type Integer at index: 2, name: column3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.third);
    auto w = db().writer();
    // SQLite names VALUES columns column1 to column3, which appear in the error text.
    SQLite::Statement q(*w, std::string("SELECT * FROM (VALUES (1, 10, x'0102'), (2, 11, ") +
                                c.third + "), (3, 12, x'03'))");
    std::vector<jobs::EmbeddingRow> rows;
    std::string error;
    // The second row throws, so the third is never reached.
    try {
      while (q.executeStep()) rows.push_back(jobs::map_embedding_row(q));
    } catch (const std::exception& e) {
      error = e.what();
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].subject_id, 10);
    EXPECT_EQ(rows[0].embedding, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(error, c.error);
  }
  // A stored reference comes back byte for byte.
  const auto s = subject(org_id, "P1");
  exec("INSERT INTO face_embeddings (subject_id, embedding, model_version) VALUES (" +
       std::to_string(s) + ", randomblob(2048), 'm')");
  auto w = db().writer();
  // SQLite's hex() is uppercase, matching the {:02X} format used below.
  SQLite::Statement q(*w, "SELECT id, subject_id, embedding, hex(embedding) FROM face_embeddings");
  ASSERT_TRUE(q.executeStep());
  const auto r = jobs::map_embedding_row(q);
  EXPECT_EQ(r.subject_id, s);
  ASSERT_EQ(r.embedding.size(), 2048u);
  std::string hex;
  for (auto b : r.embedding) hex += fmt::format("{:02X}", b);
  EXPECT_EQ(hex, q.getColumn(3).getString());
}

// A file the scanning user cannot open: CI runs as root, which opens everything, so the
// scan runs in tessary-cli switched to the unprivileged user `nobody`.
TEST(ScanPermissions, UnreadablePhotoIsReportedAndGetsNoRow) {
  TempDir tmp;
  std::vector<std::string> prefix;
  // When run as root, the CLI is started through setpriv as the user nobody, so the file with no
  // permissions really cannot be opened.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    prefix = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
              "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    // Others may traverse the temporary folder but not list it, which is enough to reach home and
    // card.
    fs::permissions(tmp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // home is handed to nobody so the CLI can create its own data there.
    fs::create_directories(tmp / "home");
    ASSERT_EQ(::chown((tmp / "home").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const fs::path dir = tmp / "card";
  write_file(dir / "locked.jpg", "secret");
  write_file(dir / "open.jpg", "abc");
  // locked.jpg gets no permissions at all, while card stays listable by everyone, so the scan sees
  // both files.
  fs::permissions(dir / "locked.jpg", fs::perms::none);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);

  // Runs the CLI with its own home, so data lives in the child's database and not in a fixture's.
  // A nonzero exit yields a null Json, so the checks that follow fail instead of parsing throwing.
  auto invoke = [&](const std::string& name, const std::string& json) {
    std::vector<std::string> argv = prefix;
    for (const auto& a : {std::string(cli_path()), std::string("--home"), (tmp / "home").string(),
                          std::string("invoke"), name, json}) {
      argv.push_back(a);
    }
    platform::ProcessOptions opts;
    // The bus address names a path that does not exist.
    opts.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessary-test-bus");
    opts.env.emplace_back("TESSARY_LOG", "off");
    // The child is given at most 60 seconds.
    auto r = platform::run_process(argv, opts, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    return r.exit_code == 0 ? ipc::Json::parse(r.out) : ipc::Json();
  };
  // The organization and job are created through the CLI because the scan runs against the CLI's
  // home.
  const auto org = invoke("organizations_create", R"({"payload":{"name":"North"}})");
  ASSERT_TRUE(org.is_object());
  const auto job = invoke("jobs_create", R"({"payload":{"external_id":"J","name":"J",)"
                                         R"("organization_id":)" +
                                             org["id"].dump() + "}}");
  ASSERT_TRUE(job.is_object());
  const ipc::Json args{{"jobId", job["id"]}, {"folder", dir.string()}, {"recursive", false}};
  const auto s = invoke("processing_scan_folder", args.dump());
  // Both files are seen, but only open.jpg is inserted. locked.jpg is reported in hash_errors and
  // gets no row.
  EXPECT_EQ(s["total_seen"], 2);
  EXPECT_EQ(s["inserted"], 1);
  EXPECT_EQ(s["hash_errors"], ipc::Json::array({(dir / "locked.jpg").string()}));
  const auto list = invoke("processing_list_photos", ipc::Json{{"jobId", job["id"]}}.dump());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_path"], (dir / "open.jpg").string());
}

}  // namespace
}  // namespace tessary::testing
