// catalog_ingest and catalog_ingest_cancel through the command table, on folder trees the
// tests write (libvips images, the raw fixture, XMP sidecars written by the real ExifTool),
// with a real database and the real derivative files.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "catalog/content_hash.h"
#include "catalog/fixtures.h"
#include "catalog/ingest.h"
#include "ingest/ingest_fixture.h"
#include "platform/volumes.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;

// JPEG content with an EXIF thumbnail, renamed to .CR2 after ExifTool wrote it: what a
// camera raw looks like to ExifTool.
fs::path write_raw_fixture(const fs::path& dir, const std::string& stem) {
  auto main = fx::write_image(fx::gradient(600, 400), dir / (stem + "-main.jpg"));
  auto thumb = fx::write_image(fx::noise(160, 120), dir / (stem + "-thumb.jpg"));
  fx::exiftool_write(main, {"-ThumbnailImage<=" + thumb.string()});
  fs::remove(thumb);
  auto raw = dir / (stem + ".CR2");
  fs::rename(main, raw);
  return raw;
}

std::vector<std::string> phases(const std::vector<nlohmann::ordered_json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["phase"].get<std::string>());
  return out;
}

class CatalogIngest : public ::testing::Test, public fx::IngestFixture {
 protected:
  // Distinct JPEGs (their sizes differ), so each is its own asset.
  void write_jpegs(const fs::path& dir, int n) {
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      fx::write_image(fx::gradient(40 + i, 30), dir / ("p" + std::to_string(1000 + i) + ".jpg"));
    }
  }

  struct AssetView {
    std::string hash;
    Json people, keywords, width, height;
  };
  AssetView asset_of(const fs::path& file) {
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "SELECT a.content_hash, a.people, a.keywords, a.width, a.height "
                        "FROM cat_assets a JOIN cat_file_instances fi ON fi.asset_id = a.id "
                        "WHERE fi.rel_path = ?1");
    q.bind(1, file.relative_path().string());
    if (!q.executeStep()) return {};
    auto opt = [&](int i) {
      auto c = q.getColumn(i);
      if (c.isNull()) return Json();
      return c.isInteger() ? Json(c.getInt64()) : Json(c.getString());
    };
    return {q.getColumn(0).getString(), opt(1), opt(2), opt(3), opt(4)};
  }

  std::string role_of(const fs::path& file) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT role FROM cat_file_instances WHERE rel_path = ?1");
    q.bind(1, file.relative_path().string());
    return q.executeStep() ? q.getColumn(0).getString() : "";
  }

  fx::TempDir photos_;
};

TEST_F(CatalogIngest, CataloguesATreeThenFindsItUnchanged) {
  const fs::path root = photos_ / "shoot";
  fs::create_directories(root / "sub");
  fs::create_directories(root / ".hidden");
  auto raw = write_raw_fixture(root, "IMG_1");
  auto jpg = fx::write_image(fx::gradient(600, 400), root / "img_1.JPG");
  fx::exiftool_write(root / "IMG_1.xmp",
                     {"-XMP-iptcExt:PersonInImage=Ann Lee", "-XMP-dc:Subject=team"});
  auto a = fx::write_image(fx::gradient(300, 200), root / "a.jpg");
  fx::exiftool_write(a, {"-XMP-iptcExt:PersonInImage=Bo Ray"});
  auto b = fx::write_image(fx::gradient(90, 120), root / "sub/b.png");
  auto c = fx::write_image(fx::gradient(70, 50), root / ".hidden/c.jpg");
  auto gone = fx::write_image(fx::gradient(20, 20), root / "sub/gone.jpg");
  fx::write_bytes(root / ".DS_Store", "junk");
  fx::write_bytes(root / "._IMG_1.CR2", "junk");
  fx::write_bytes(root / "notes.txt", "text");

  // A file that disappears between the scan and its turn.
  events().set_hook([&](const nlohmann::ordered_json& e) {
    if (e["phase"] == "metadata") fs::remove(gone);
  });
  auto r = ingest(root);
  ASSERT_TRUE(r.ok) << r.value;
  // The tree lies on the system disk, whose identity the system gives.
  const auto disk = platform::SystemVolumeProbe().identity("/");
  Json want = {{"root", root.string()},
               {"volume_label", disk.label},
               {"files_seen", 6},
               {"groups", 5},
               {"new_assets", 4},
               {"existing_assets", 0},
               {"instances_written", 5},
               {"skipped_unchanged", 0},
               {"cancelled", false},
               {"orphans_removed", 0},
               {"derivative_errors", Json::array()},
               {"hash_errors", {gone.string() + ": open " + gone.string()}}};
  EXPECT_EQ(r.value, want);
  EXPECT_EQ(r.value.dump(), want.dump()) << "keys in their order";

  auto seen = events().progress();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            (Json{{"phase", "scan"}, {"done", 0}, {"total", 0}, {"current", root.string()}}));
  EXPECT_EQ(seen[1], (Json{{"phase", "metadata"}, {"done", 0}, {"total", 5}, {"current", ""}}));
  EXPECT_EQ(seen[2], (Json{{"phase", "done"}, {"done", 5}, {"total", 5}, {"current", ""}}));

  // The shot: one asset founded by the raw file, metadata from its sidecar, size and
  // derivatives from the JPEG.
  auto shot = asset_of(raw);
  EXPECT_EQ(shot.hash, catalog::hash_file_sha256(raw.string()));
  EXPECT_EQ(asset_of(jpg).hash, shot.hash);
  EXPECT_EQ(role_of(raw), "raw");
  EXPECT_EQ(role_of(jpg), "jpeg");
  EXPECT_EQ(shot.people, "[\"Ann Lee\"]");
  EXPECT_EQ(shot.keywords, "[\"team\"]");
  EXPECT_EQ(shot.width, 600);
  EXPECT_EQ(shot.height, 400);
  EXPECT_EQ(asset_of(a).people, "[\"Bo Ray\"]");
  EXPECT_EQ(asset_of(a).keywords, Json());
  EXPECT_EQ(role_of(b), "original");
  EXPECT_EQ(asset_of(c).width, 70);

  const fs::path dir = app().paths.data_dir / "catalog-derivatives" / shot.hash.substr(0, 2);
  EXPECT_EQ(fx::image_size(dir / (shot.hash + "-p.jpg")).width, 600);
  EXPECT_EQ(fx::image_size(dir / (shot.hash + "-t.jpg")).width, 512);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives"), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives WHERE kind = 'preview' AND gen_dim = "
                  "2048 AND gen_quality = 80 AND bytes > 0"),
            4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_file_instances WHERE filename LIKE '.%'"), 0);
  {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT volume_uuid, label, mount_path FROM cat_volumes");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), disk.volume_uuid);
    EXPECT_EQ(q.getColumn(1).getString(), disk.label);
    EXPECT_EQ(q.getColumn(2).getString(), "/");
  }

  // Nothing changed: every group is skipped without any ExifTool run.
  events().set_hook(nullptr);
  auto again = ingest(root);
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["groups"], 4);
  EXPECT_EQ(again.value["skipped_unchanged"], 4);
  EXPECT_EQ(again.value["new_assets"], 0);
  EXPECT_EQ(again.value["existing_assets"], 0);
  EXPECT_EQ(again.value["instances_written"], 0);
  EXPECT_EQ(again.value["hash_errors"], Json::array());
  EXPECT_EQ(phases(events().progress()), (std::vector<std::string>{"scan", "done"}));

  // A changed size brings the whole group back; a lost preview row brings its asset back.
  fx::write_image(fx::gradient(600, 401), jpg);
  {
    const std::string b_hash = asset_of(b).hash;
    auto conn = db().writer();
    SQLite::Statement q(*conn,
                        "DELETE FROM cat_derivatives WHERE kind = 'preview' AND asset_id = "
                        "(SELECT id FROM cat_assets WHERE content_hash = ?1)");
    q.bind(1, b_hash);
    q.exec();
  }
  auto third = ingest(root);
  ASSERT_TRUE(third.ok) << third.value;
  EXPECT_EQ(third.value["skipped_unchanged"], 2);
  EXPECT_EQ(third.value["existing_assets"], 2);
  EXPECT_EQ(third.value["instances_written"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives"), 8);
}

TEST_F(CatalogIngest, CancelDuringMetadataStopsBeforeAnyGroup) {
  write_jpegs(photos_.path(), 25);
  events().set_hook([this](const nlohmann::ordered_json& e) {
    if (e["phase"] == "metadata") {
      auto r = call("catalog_ingest_cancel");
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.value, Json());
    }
  });
  auto r = ingest(photos_.path());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["cancelled"], true);
  EXPECT_EQ(r.value["groups"], 25);
  EXPECT_EQ(r.value["new_assets"], 0);
  EXPECT_EQ(phases(events().progress()), (std::vector<std::string>{"scan", "metadata", "done"}));
  EXPECT_EQ(events().progress().back()["done"], 25);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_volumes"), 1);

  // The next run clears the flag and does the work; the one after skips it all, with one
  // "ingest" event per tenth group.
  events().set_hook(nullptr);
  auto full = ingest(photos_.path());
  ASSERT_TRUE(full.ok) << full.value;
  EXPECT_EQ(full.value["cancelled"], false);
  EXPECT_EQ(full.value["new_assets"], 25);
  auto ingest_events = [this] {
    std::vector<Json> out;
    for (auto& e : events().progress()) {
      if (e["phase"] == "ingest") out.push_back(Json{e["done"], e["current"]});
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto first = ingest_events();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0][0], 10);
  EXPECT_EQ(first[1][0], 20);
  EXPECT_TRUE(first[0][1].get<std::string>().ends_with(".jpg"));

  auto again = ingest(photos_.path());
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["skipped_unchanged"], 25);
  EXPECT_EQ(ingest_events(), (std::vector<Json>{{10, "(unchanged)"}, {20, "(unchanged)"}}));
}

// The metadata phase in batches of four, each split over runs of ExifTool going at once,
// gives every group what one run over the whole list gives; it keeps the events, one per
// batch at its first index, and stops before the batch after a cancel.
TEST_F(CatalogIngest, MetadataSplitOverConcurrentRunsMatchesOneRun) {
  const fs::path root = photos_ / "meta";
  fs::create_directories(root);
  std::vector<fx::ExifToolEdit> edits;
  for (int i = 0; i < 14; ++i) {
    auto p = fx::write_image(fx::gradient(40 + i, 30), root / fmt::format("p{:02d}.jpg", i));
    if (i % 4 == 3) continue;  // a file that carries nothing
    edits.push_back({p,
                     {fmt::format("-XMP-iptcExt:PersonInImage=Person {}", i),
                      fmt::format("-IPTC:Keywords=team {}", i % 3),
                      fmt::format("-XMP-dc:Subject=shot {}", i)}});
  }
  write_raw_fixture(root, "IMG_9");
  edits.push_back({root / "IMG_9.xmp", {"-XMP-iptcExt:PersonInImage=Sidecar Sam"}});
  fx::exiftool_write_each(edits);

  struct Read {
    std::vector<std::vector<std::string>> people, keywords;
    std::vector<nlohmann::ordered_json> events;
  };
  auto read_with = [&](const catalog::MetadataPlan& plan) {
    catalog::IngestRun run(app(), db());
    run.groups = catalog::scan_photo_groups(root.string()).first;
    const size_t n = run.groups.size();
    run.unchanged.assign(n, 0);
    run.unchanged[5] = 1;  // skipped groups are left out of the list, the rest move up
    run.people.resize(n);
    run.keywords.resize(n);
    run.exiftool = fx::exiftool_program().string();
    events().clear();
    catalog::catalog_task_cancel = false;
    catalog::read_group_metadata(run, plan);
    catalog::catalog_task_cancel = false;
    return Read{run.people, run.keywords, events().progress()};
  };

  const Read serial = read_with({catalog::kMetadataBatch, 1, catalog::kMetadataMinPathsPerRun});
  ASSERT_EQ(serial.people.size(), 15u);
  EXPECT_EQ(serial.people[0], (std::vector<std::string>{"Sidecar Sam"}));  // IMG_9
  EXPECT_EQ(serial.people[1], (std::vector<std::string>{"Person 0"}));
  EXPECT_EQ(serial.keywords[1], (std::vector<std::string>{"team 0", "shot 0"}));
  EXPECT_EQ(serial.people[4], std::vector<std::string>());  // p03 carries nothing
  EXPECT_EQ(serial.people[5], std::vector<std::string>());  // p04, unchanged
  EXPECT_EQ(serial.people[14], (std::vector<std::string>{"Person 13"}));
  ASSERT_EQ(serial.events.size(), 1u);
  EXPECT_EQ(serial.events[0],
            (Json{{"phase", "metadata"}, {"done", 0}, {"total", 14}, {"current", ""}}));

  // 14 paths: batches at 0, 4, 8 and 12, each of four read as three runs at once (one or
  // two paths each; the last batch as two).
  const Read split = read_with({4, 3, 1});
  EXPECT_EQ(split.people, serial.people);
  EXPECT_EQ(split.keywords, serial.keywords);
  std::vector<Json> starts;
  for (const auto& e : split.events) {
    EXPECT_EQ(e["phase"], "metadata");
    EXPECT_EQ(e["total"], 14);
    starts.push_back(e["done"]);
  }
  EXPECT_EQ(starts, (std::vector<Json>{0, 4, 8, 12}));

  // A cancel during the second batch's event: that batch is read, no later one.
  events().set_hook([this](const nlohmann::ordered_json& e) {
    if (e["done"] == 4) call("catalog_ingest_cancel");
  });
  const Read cancelled = read_with({4, 3, 1});
  events().set_hook(nullptr);
  EXPECT_EQ(cancelled.events.size(), 2u);
  // List entries 0-7 are groups 0-8 without group 5.
  for (size_t g = 0; g < serial.people.size(); ++g) {
    if (g <= 8) {
      EXPECT_EQ(cancelled.people[g], serial.people[g]) << g;
      EXPECT_EQ(cancelled.keywords[g], serial.keywords[g]) << g;
    } else {
      EXPECT_EQ(cancelled.people[g], std::vector<std::string>()) << g;
      EXPECT_EQ(cancelled.keywords[g], std::vector<std::string>()) << g;
    }
  }
}

TEST_F(CatalogIngest, OneCatalogTaskAtATime) {
  write_jpegs(photos_.path(), 3);
  // A second ingest while the first is scanning is refused and leaves the first alone.
  fx::CommandReply second;
  events().set_hook([&](const nlohmann::ordered_json& e) {
    if (e["phase"] == "scan") second = call("catalog_ingest", {{"root", photos_.path().string()}});
  });
  auto first = call("catalog_ingest", {{"root", photos_.path().string()}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["new_assets"], 3);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "A catalog ingest is already running — watch the tasks tray.");
  events().set_hook(nullptr);

  // A root that is no folder is refused, and frees the flag for the next ingest.
  fx::write_bytes(photos_ / "file.jpg", "x");
  for (const fs::path& bad : {photos_ / "file.jpg", photos_ / "missing"}) {
    auto r = ingest(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "not a folder: " + bad.string());
  }
  auto next = ingest(photos_.path());
  ASSERT_TRUE(next.ok) << next.value;
  EXPECT_EQ(next.value["skipped_unchanged"], 3);
}

TEST_F(CatalogIngest, SameContentTwiceIsOneAssetAndJunkGoesEverywhere) {
  write_jpegs(photos_ / "one", 1);
  fs::create_directories(photos_ / "two");
  fs::copy_file(photos_ / "one/p1000.jpg", photos_ / "two/p1000.jpg");
  // AppleDouble instances recorded earlier, on another drive too, and an asset with no
  // file left, with a derivative file on disk.
  fs::create_directories(app().paths.data_dir / "catalog-derivatives/ab");
  const fs::path orphan_file = app().paths.data_dir / "catalog-derivatives/ab/orphan-t.jpg";
  fx::write_bytes(orphan_file, "x");
  {
    auto conn = db().writer();
    conn->exec("INSERT INTO cat_volumes (volume_uuid, label) VALUES ('other', 'Other')");
    conn->exec("INSERT INTO cat_assets (content_hash) VALUES ('ab01')");
    conn->exec("INSERT INTO cat_assets (content_hash) VALUES ('ab02')");
    conn->exec(
        "INSERT INTO cat_file_instances (asset_id, volume_id, rel_path, filename) "
        "VALUES (1, 1, 'x/._a.jpg', '._a.jpg')");
    SQLite::Statement q(*conn,
                        "INSERT INTO cat_derivatives (asset_id, kind, file_path) "
                        "VALUES (2, 'thumb', ?1)");
    q.bind(1, orphan_file.string());
    q.exec();
  }
  auto r = ingest(photos_.path());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["groups"], 2);
  EXPECT_EQ(r.value["new_assets"], 1);
  EXPECT_EQ(r.value["existing_assets"], 1);
  EXPECT_EQ(r.value["instances_written"], 2);
  EXPECT_EQ(r.value["orphans_removed"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_assets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_file_instances"), 2);
  EXPECT_FALSE(fs::exists(orphan_file));
}

TEST_F(CatalogIngest, UnreadablePhotosAreListedAndTheRunGoesOn) {
  // Damaged JPEGs hash fine but cannot be decoded: derivative errors, assets kept.
  // 250 files removed after the scan: 200 hash errors kept.
  for (int i = 0; i < 3; ++i)
    fx::write_bytes(photos_ / ("bad" + std::to_string(i) + ".jpg"),
                    "not a jpeg " + std::to_string(i));
  fs::create_directories(photos_ / "gone");
  for (int i = 0; i < 250; ++i)
    fx::write_bytes(photos_ / "gone" / (std::to_string(i) + ".jpg"), "x");
  events().set_hook([&](const nlohmann::ordered_json& e) {
    if (e["phase"] == "metadata") fs::remove_all(photos_ / "gone");
  });
  auto r = ingest(photos_.path());
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["groups"], 253);
  EXPECT_EQ(r.value["new_assets"], 3);
  EXPECT_EQ(r.value["hash_errors"].size(), 200u);
  ASSERT_EQ(r.value["derivative_errors"].size(), 3u);
  EXPECT_TRUE(
      r.value["derivative_errors"][0].get<std::string>().starts_with((photos_ / "bad").string()))
      << r.value["derivative_errors"];
  EXPECT_EQ(count("SELECT COUNT(*) FROM cat_derivatives"), 0);

  // Incomplete groups come back on the next run; the files still fail.
  auto again = ingest(photos_.path());
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["existing_assets"], 3);
  EXPECT_EQ(again.value["derivative_errors"].size(), 3u);
}

}  // namespace
}  // namespace tessary
