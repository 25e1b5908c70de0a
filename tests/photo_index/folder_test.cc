// Folder passes with the real ExifTool, counted or disturbed through wrapper programs that
// run it.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "photo_index/pass.h"
#include "photo_index/search.h"
#include "support/command_fixture.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"

namespace tessary::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for folder passes; home_, call and db come from CommandFixture, and every helper writes
// under home_.
class IndexFolder : public ::testing::Test, public CommandFixture {
 protected:
  // A wrapper that runs `before` (shell text) and then the real ExifTool.
  fs::path wrapper(const std::string& name, const std::string& before) {
    // The script runs `before`, then exec replaces the shell with ExifTool and passes every
    // argument through "$@", so the pass sees ExifTool's own exit status.
    auto p = home_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << before << "\nexec '" << exiftool_program().string() << "' \"$@\"\n";
    // owner_all gives the owner read, write and execute; without execute the script cannot start.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path counting_wrapper() {
    // Each start of this script appends one line to runs_, so runs() counts ExifTool launches.
    return wrapper("count-exiftool", "echo run >> '" + runs_.string() + "'");
  }
  int runs() {
    // Before any launch runs_ is absent, the stream fails to open and the count is 0.
    std::ifstream in(runs_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // root/{a.jpg, b.jpg, sub/c.jpg, sub/skip.txt} with people, keywords and titles.
  fs::path make_tree() {
    auto root = home_ / "Shoot";
    fs::create_directories(root / "sub");
    for (auto name : {"a.jpg", "b.jpg", "sub/c.jpg"}) write_test_image(root / name);
    std::ofstream(root / "sub" / "skip.txt") << "not a photo";
    // a.jpg (person Ana Club) and b.jpg (keyword Banana) both contain "ana"; skip.txt is left out
    // of the scanned count of 3.
    exiftool_write_each({
        {root / "a.jpg", {"-XMP-iptcExt:PersonInImage=Ana Club", "-XMP-dc:Title=Kickoff"}},
        {root / "b.jpg", {"-XMP-dc:Subject=Banana", "-XMP-dc:Subject=Final"}},
        {root / "sub/c.jpg", {"-XMP-photoshop:Headline=Late goal", "-XMP-dc:Description=Rain"}},
    });
    return root;
  }

  // Built from home_, which is ready because base classes are initialised before members.
  fs::path runs_ = home_ / "runs.txt";
};

TEST_F(IndexFolder, IndexesTheTreeAndSkipsUnchangedFilesWithoutExifTool) {
  auto root = make_tree();
  auto first = call("index_folder", {{"root", root.string()}, {"recursive", true}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value, (ipc::Json{{"root", root.string()},
                                    {"scanned", 3},
                                    {"indexed", 3},
                                    {"skipped_unchanged", 0},
                                    {"failed", 0},
                                    {"done", true}}));
  auto hits = call("search_index", {{"query", {{"anywhere", "ana"}}}}).value;
  ASSERT_EQ(hits.size(), 2u) << hits;  // Ana Club and Banana
  auto c = call("search_index", {{"query", {{"headline", "LATE"}}}}).value;
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["description"], "Rain");
  EXPECT_EQ(call("search_index", {{"query", {{"title", "kick"}}}}).value.size(), 1u);
  auto status = call("index_status").value;
  EXPECT_EQ(status["roots"][0]["photo_count"], 3);

  // Nothing changed, so all three are skipped without launching ExifTool even once.
  auto again = photo_index::index_folder_pass(db(), counting_wrapper(), root.string(), true);
  EXPECT_EQ(again.scanned, 3u);
  EXPECT_EQ(again.skipped_unchanged, 3u);
  EXPECT_EQ(again.indexed, 0u);
  EXPECT_EQ(runs(), 0);

  // A new modification time alone brings a file back; the sweep always walks the tree.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub/c.jpg").c_str(), times, 0), 0);
  // Only c.jpg is read again, which costs exactly one ExifTool launch.
  auto swept = photo_index::sweep_one_root(db(), counting_wrapper(), root.string());
  EXPECT_EQ(swept.indexed, 1u);
  EXPECT_EQ(swept.skipped_unchanged, 2u);
  EXPECT_EQ(runs(), 1);
}

TEST_F(IndexFolder, AFileThatVanishesMidRunFailsAloneAndIsRetriedLater) {
  auto root = make_tree();
  auto doomed = root / "b.jpg";
  // rm -f runs before every ExifTool start and still succeeds once b.jpg is gone.
  auto prog = wrapper("deleting-exiftool", "rm -f '" + doomed.string() + "'");
  // b.jpg is seen when the tree is listed, so it counts as scanned, then fails alone.
  auto r = photo_index::index_folder_pass(db(), prog, root.string(), true);
  EXPECT_EQ(r.scanned, 3u);
  EXPECT_EQ(r.indexed, 2u);
  EXPECT_EQ(r.failed, 1u);
  auto all = call("search_index", {{"query", ipc::Json::object()}}).value;
  ASSERT_EQ(all.size(), 2u) << all;
  for (const auto& e : all) EXPECT_NE(e["file_path"], doomed.string());

  // Back again, it is read by the next pass while the others stay skipped.
  write_test_image(doomed);
  auto next = photo_index::index_folder_pass(db(), exiftool_program(), root.string(), true);
  EXPECT_EQ(next.indexed, 1u);
  EXPECT_EQ(next.skipped_unchanged, 2u);
}

TEST_F(IndexFolder, NonRecursiveListsTheFolderButCountsEveryRowBelowIt) {
  auto root = make_tree();
  ASSERT_TRUE(call("index_folder", {{"root", root.string()}, {"recursive", true}}).ok);
  auto r = call("index_folder", {{"root", root.string()}, {"recursive", false}});
  // Non-recursive lists only a.jpg and b.jpg, but photo_count stays 3: it counts every stored row
  // under the root, including sub/c.jpg from the first pass.
  EXPECT_EQ(r.value["scanned"], 2);
  EXPECT_EQ(call("index_status").value["roots"][0]["photo_count"], 3);
}

TEST_F(IndexFolder, RootCountIsCaseSensitiveAndTakesWildcardsLiterally) {
  auto conn_rows = [&](std::initializer_list<std::string> paths) {
    // Rows go straight into the store with only file_path set; the passes below scan 0 files, so
    // each count comes only from these rows.
    auto conn = db().writer();
    for (const auto& p : paths) {
      photo_index::IndexEntry e;
      e.file_path = p;
      photo_index::write_entry(*conn, e);
    }
  };
  conn_rows({"/data/team/a.jpg", "/data/Team/b.jpg", "/data/T_am/c.jpg", "/data/Tx%m/d.jpg"});
  // /data/Team matches only /data/Team/b.jpg, not /data/team; /data/T_am matches only its own row,
  // not Team, so _ is no wildcard; /data/T% matches no row, so % is none either.
  const std::pair<std::string, int> roots[] = {
      {"/data/Team", 1}, {"/data/T_am", 1}, {"/data/T%", 0}};
  for (const auto& [root, count] : roots) {
    auto r = call("index_folder", {{"root", root}, {"recursive", true}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["scanned"], 0);
    auto conn = db().writer();
    SQLite::Statement st(*conn, "SELECT photo_count FROM photo_index_roots WHERE root_path = ?1");
    st.bind(1, root);
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), count) << root;
  }
}

TEST_F(IndexFolder, SweepSkipsAMissingRootAndLeavesItsRow) {
  ASSERT_TRUE(call("index_promote_root", {{"rootPath", (home_ / "unplugged").string()}}).ok);
  auto r = photo_index::sweep_one_root(db(), counting_wrapper(), (home_ / "unplugged").string());
  EXPECT_EQ(r.scanned + r.indexed + r.failed, 0u);
  EXPECT_EQ(runs(), 0);
  // The value promote gave last_indexed_at is kept, so sweeping a missing root did not stamp its
  // row.
  EXPECT_EQ(call("index_status").value["roots"][0]["last_indexed_at"], "1970-01-01 00:00:00");
}

}  // namespace
}  // namespace tessary::testing
