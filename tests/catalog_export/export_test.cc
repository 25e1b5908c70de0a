// catalog_export_assets and catalog_export_file on catalogs the real ingest builds; the
// exported files are read back with ExifTool and with Exiv2.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "catalog/export.h"
#include "catalog_export/metadata_readers.h"
#include "catalog_listing/catalog_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;
using ipc::Json;
using Names = std::vector<std::string>;

// Lists the direct entries of a folder by plain name, subfolders included and without recursing,
// sorted so that comparisons do not depend on the order the directory iterator yields.
Names files_in(const fs::path& dir) {
  Names out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Tests get ingest, database and request helpers by inheritance; photos_ holds the source trees
// written per test, and out_ receives every export.
class CatalogExport : public ::testing::Test, public fx::CatalogFixture {
 protected:
  // Every bulk export goes into out_, so tests only vary the ids and the kind; the reply's counts
  // and error list are returned for comparison.
  Json export_assets(const Json& ids, const std::string& kind) {
    return ok("catalog_export_assets",
              {{"assetIds", ids}, {"destDir", out_.path().string()}, {"kind", kind}});
  }
  fx::TempDir photos_, out_;
};

TEST_F(CatalogExport, PreviewsCarryPeopleKeywordsAndDate) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"DSC_0042.jpg", 30, "2024:06:01 10:00:00", {"Player A", "Élan B"}, {"Final"}},
                    {"plain.jpg", 31, "", {}, {}}});
  ingest_ok(root);
  const int64_t tagged = asset_id(root / "DSC_0042.jpg");
  const int64_t plain = asset_id(root / "plain.jpg");

  // The repeated id is exported again rather than merged: {tagged, plain, tagged} gives three
  // files, and the second tagged copy takes the next free name, "DSC_0042_preview 2.jpg".
  EXPECT_EQ(export_assets({tagged, plain, tagged}, "preview"),
            (Json{{"files_exported", 3}, {"assets_skipped", 0}, {"errors", Json::array()}}));
  EXPECT_EQ(files_in(out_.path()),
            (Names{"DSC_0042_preview 2.jpg", "DSC_0042_preview.jpg", "plain_preview.jpg"}));

  // Both copies must carry identical tags; ExifTool reports the two people as an array and the
  // single keyword as a plain string, while Exiv2 joins the XMP bag with ", ".
  for (const char* name : {"DSC_0042_preview.jpg", "DSC_0042_preview 2.jpg"}) {
    const fs::path f = out_ / name;
    EXPECT_EQ(fx::exiftool_tags(f), (Json{{"XMP-iptcExt:PersonInImage", {"Player A", "Élan B"}},
                                          {"XMP-dc:Subject", "Final"},
                                          {"IPTC:Keywords", "Final"},
                                          {"ExifIFD:DateTimeOriginal", "2024:06:01 10:00:00"}}))
        << name;
    EXPECT_EQ(fx::exiv2_tags(f), (std::multimap<std::string, std::string>{
                                     {"Exif.Photo.DateTimeOriginal", "2024:06:01 10:00:00"},
                                     {"Iptc.Application2.Keywords", "Final"},
                                     {"Xmp.iptcExt.PersonInImage", "Player A, Élan B"},
                                     {"Xmp.dc.subject", "Final"}}))
        << name;
  }
  // Nothing to write: the preview is copied as it is.
  const auto plain_preview = derivative_files_of(plain);
  // Picks the stored preview out of the asset's derivative files by its "-p.jpg" ending; if none
  // matched, preview_bytes would stay empty.
  std::string preview_bytes;
  for (const auto& p : plain_preview) {
    if (p.string().ends_with("-p.jpg")) preview_bytes = fx::read_bytes(p);
  }
  EXPECT_EQ(fx::read_bytes(out_ / "plain_preview.jpg"), preview_bytes);
}

TEST_F(CatalogExport, PreviewNamesAndFailures) {
  const fs::path root = photos_ / "shoot";
  std::vector<fx::PhotoSpec> specs;
  // Twenty-five photos, more than the twenty error messages the reply carries, so the later bulk
  // failure exercises that limit.
  for (int i = 0; i < 25; ++i) specs.push_back({"p" + std::to_string(i) + ".jpg", 30 + i});
  specs.push_back({"nameless.jpg", 80});
  write_tree(root, specs);
  ingest_ok(root);

  // An asset without files is exported as "photo"; one without a preview row is skipped.
  const int64_t nameless = asset_id(root / "nameless.jpg");
  const int64_t p0 = asset_id(root / "p0.jpg");
  {
    // The scope ends the writer connection's lifetime before the export request runs.
    auto conn = db().writer();
    conn->exec("DELETE FROM cat_file_instances WHERE asset_id = " + std::to_string(nameless));
    conn->exec("DELETE FROM cat_derivatives WHERE kind = 'preview' AND asset_id = " +
               std::to_string(p0));
  }
  // The nameless asset is exported as photo_preview.jpg; p0, with its preview row gone, and
  // 424242, which names no catalogued asset, make up the two skips, and neither produces an error
  // message.
  EXPECT_EQ(export_assets({nameless, p0, 424242}, "preview"),
            (Json{{"files_exported", 1}, {"assets_skipped", 2}, {"errors", Json::array()}}));
  EXPECT_EQ(files_in(out_.path()), Names{"photo_preview.jpg"});

  // 25 previews missing from the derivative store: 20 messages, 25 skips, no file.
  Json ids = Json::array();
  for (int i = 0; i < 25; ++i) {
    const int64_t id = asset_id(root / ("p" + std::to_string(i) + ".jpg"));
    // Only the files are removed; the derivative rows stay, so the export finds a row whose file
    // cannot be opened.
    for (const auto& f : derivative_files_of(id)) fs::remove(f);
    ids.push_back(id);
  }
  // Dropping the first id leaves p1 to p24; adding nameless brings the list back to 25, so every
  // one fails and the first message names p1.
  ids.erase(ids.begin());  // p0 has no preview row
  ids.push_back(nameless);
  for (const auto& f : derivative_files_of(nameless)) fs::remove(f);
  auto r = export_assets(ids, "preview");
  EXPECT_EQ(r["files_exported"], 0);
  EXPECT_EQ(r["assets_skipped"], 25);
  ASSERT_EQ(r["errors"].size(), 20u);
  EXPECT_EQ(r["errors"][0], "p1_preview.jpg: No such file or directory");
  // A failed copy leaves nothing behind: no "photo_preview 2.jpg" appears for the nameless asset's
  // second attempt.
  EXPECT_EQ(files_in(out_.path()), Names{"photo_preview.jpg"});
}

TEST_F(CatalogExport, OriginalsCopyEveryConnectedFile) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"a/IMG_0001.CR2", 0},
                    {"a/IMG_0001.JPG", 30, "", {"Player A"}},
                    {"b/IMG_0001.CR2", 0},
                    {"b/IMG_0001.JPG", 30, "", {"Player A"}},
                    {"card/IMG_0009.jpg", 31}});
  // The two raw files are one photo in two folders.
  fs::copy_file(root / "a/IMG_0001.CR2", root / "b/IMG_0001.CR2",
                fs::copy_options::overwrite_existing);
  ingest_ok(root);
  const int64_t shot = asset_id(root / "a/IMG_0001.CR2");
  // Identical raw bytes in two folders make one asset with two file instances; the JPEG siblings
  // join it, giving the four files exported below.
  ASSERT_EQ(asset_id(root / "b/IMG_0001.CR2"), shot);
  const int64_t on_card = asset_id(root / "card/IMG_0009.jpg");

  // IMG_0009.jpg lies on a card that is not plugged in.
  {
    auto conn = db().writer();
    conn->exec(
        "INSERT INTO cat_volumes (volume_uuid, label, mount_path) VALUES "
        "('path:/nowhere/CARD', 'CARD', '/nowhere/CARD')");
    conn->exec(
        "UPDATE cat_file_instances SET volume_id = last_insert_rowid(), rel_path = "
        "'IMG_0009.jpg' WHERE asset_id = " +
        std::to_string(on_card));
  }
  // The card asset's only file is on the offline volume, so it counts as a skip and adds nothing
  // to errors.
  EXPECT_EQ(export_assets({shot, on_card}, "original"),
            (Json{{"files_exported", 4}, {"assets_skipped", 1}, {"errors", Json::array()}}));
  // Same-named files from folders a and b collide in the flat destination; the second of each gets
  // " 2" before its extension.
  EXPECT_EQ(files_in(out_.path()),
            (Names{"IMG_0001 2.CR2", "IMG_0001 2.JPG", "IMG_0001.CR2", "IMG_0001.JPG"}));
  EXPECT_EQ(fx::read_bytes(out_ / "IMG_0001.JPG"), fx::read_bytes(root / "a/IMG_0001.JPG"))
      << "originals are copied unchanged";

  // From the detail: one file; an unplugged one is not found.
  EXPECT_EQ(error("catalog_export_file", {{"srcPath", "/nowhere/CARD/IMG_0009.jpg"},
                                          {"destPath", (out_ / "x.jpg").string()}}),
            "source not found: /nowhere/CARD/IMG_0009.jpg");
  EXPECT_FALSE(fs::exists(out_ / "x.jpg"));
}

TEST_F(CatalogExport, ExportFileReplacesAndTagsWithoutRepeats) {
  const fs::path root = photos_ / "shoot";
  write_tree(root, {{"a.jpg", 30, "2024:06:01 10:00:00", {"Player A", "Player B"}, {"Final"}}});
  ingest_ok(root);
  const int64_t id = asset_id(root / "a.jpg");
  const fs::path dest = out_ / "sub/dir/copy.jpg";
  // An unrelated file that must survive, and whose presence lets the later listing show that no
  // temporary is left in out_.
  fx::write_bytes(out_ / "keep.txt", "x");

  // Into new folders, with the asset's tags; the original already holds them all.
  EXPECT_EQ(
      ok("catalog_export_file",
         {{"srcPath", (root / "a.jpg").string()}, {"destPath", dest.string()}, {"assetId", id}}),
      Json());
  EXPECT_EQ(fx::exiftool_tags(dest), (Json{{"XMP-iptcExt:PersonInImage", {"Player A", "Player B"}},
                                           {"XMP-dc:Subject", "Final"},
                                           {"IPTC:Keywords", "Final"},
                                           {"ExifIFD:DateTimeOriginal", "2024:06:01 10:00:00"}}));
  auto exiv2 = fx::exiv2_tags(dest);
  // The source already held every tag, yet Exiv2 sees one IPTC keyword and the people once each,
  // so writing the tags adds no duplicates.
  EXPECT_EQ(exiv2.count("Iptc.Application2.Keywords"), 1u);
  EXPECT_EQ(exiv2.find("Xmp.iptcExt.PersonInImage")->second, "Player A, Player B");

  // Onto an existing file without an asset: replaced by the plain copy.
  const fs::path other = out_ / "other.jpg";
  // A null assetId means a plain copy with no metadata step, overwriting the "old" bytes.
  fx::write_bytes(other, "old");
  EXPECT_EQ(ok("catalog_export_file", {{"srcPath", (root / "a.jpg").string()},
                                       {"destPath", other.string()},
                                       {"assetId", nullptr}}),
            Json());
  EXPECT_EQ(fx::read_bytes(other), fx::read_bytes(root / "a.jpg"));
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and immediately restored; with a
  // umask of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "the usual mode of a new file";
  // The listing does not recurse, so copy.jpg under sub/dir shows only as "sub".
  EXPECT_EQ(files_in(out_.path()), (Names{"keep.txt", "other.jpg", "sub"})) << "no temporary left";

  // A copy whose metadata cannot be written is there, and the caller hears about it.
  const fs::path text = photos_ / "notes.jpg";
  // A text file named .jpg copies fine but cannot take metadata, so the request reports an error
  // whose text still states that the file was exported.
  fx::write_bytes(text, "not a photo");
  const std::string message =
      error("catalog_export_file",
            {{"srcPath", text.string()}, {"destPath", (out_ / "n.jpg").string()}, {"assetId", id}});
  EXPECT_TRUE(message.starts_with("exported " + (out_ / "n.jpg").string() +
                                  ", but writing its metadata failed: exiftool: "))
      << message;
  // The copy stays in place despite the metadata failure.
  EXPECT_EQ(fx::read_bytes(out_ / "n.jpg"), "not a photo");
  // An id with no asset row fails at the metadata lookup with the database's no-rows message,
  // after the copy has already been made.
  EXPECT_EQ(error("catalog_export_file", {{"srcPath", text.string()},
                                          {"destPath", (out_ / "m.jpg").string()},
                                          {"assetId", 98765}}),
            "exported " + (out_ / "m.jpg").string() +
                ", but writing its metadata failed: asset 98765: Query returned no rows");
}

// Kinds must match exactly: capitalised and plural spellings are refused, and they are refused
// before the destination folder is created.
TEST_F(CatalogExport, KindsAndFolders) {
  const fs::path dest = out_ / "new/folder";
  EXPECT_EQ(error("catalog_export_assets",
                  {{"assetIds", {1}}, {"destDir", dest.string()}, {"kind", "Preview"}}),
            "unknown export kind: Preview");
  EXPECT_EQ(error("catalog_export_assets",
                  {{"assetIds", {1}}, {"destDir", dest.string()}, {"kind", "previews"}}),
            "unknown export kind: previews");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(ok("catalog_export_assets",
               {{"assetIds", Json::array()}, {"destDir", dest.string()}, {"kind", "original"}}),
            (Json{{"files_exported", 0}, {"assets_skipped", 0}, {"errors", Json::array()}}));
  // Even an empty id list creates the nested destination folder.
  EXPECT_TRUE(fs::is_directory(dest));

  fx::write_bytes(out_ / "file", "x");
  // A plain file where a folder is needed makes folder creation fail, reported as "creating"
  // followed by the path.
  EXPECT_EQ(error("catalog_export_assets", {{"assetIds", Json::array()},
                                            {"destDir", (out_ / "file/sub").string()},
                                            {"kind", "preview"}}),
            "creating " + (out_ / "file/sub").string());
}

// A taken name gets " N" before the last extension, starting at 2; a name whose only dot leads,
// such as ".hidden", is treated as having no extension.
TEST(CopyUnique, TakesTheNextFreeName) {
  fx::TempDir dir;
  const fs::path src = dir / "source";
  fx::write_bytes(src, "new bytes");
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"IMG_0001.CR3", {}, "IMG_0001.CR3"},
      {"IMG_0001.CR3", {"IMG_0001.CR3", "IMG_0001 2.CR3"}, "IMG_0001 3.CR3"},
      {".hidden", {".hidden"}, ".hidden 2"},
      {"noext", {"noext"}, "noext 2"},
      {"a.b.jpg", {"a.b.jpg"}, "a.b 2.jpg"},
      {"DSC_0042_preview.jpg", {"DSC_0042_preview.jpg"}, "DSC_0042_preview 2.jpg"},
  };
  // Each case gets its own folder so that taken names from one case do not affect another.
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir / ("case" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& t : c.taken) fx::write_bytes(folder / t, "old " + t);
    EXPECT_EQ(catalog::copy_unique(src, folder, c.name), folder / c.want) << c.name;
    EXPECT_EQ(fx::read_bytes(folder / c.want), "new bytes");
    // Files already holding the taken names keep their old contents.
    for (const auto& t : c.taken) EXPECT_EQ(fx::read_bytes(folder / t), "old " + t) << t;
  }

  // A dangling link holds its name: nothing is written through it.
  const fs::path folder = dir / "links";
  fs::create_directories(folder);
  // The link's target does not exist, yet the name still counts as taken, and copy_unique picks "a
  // 2.jpg" instead of following the link.
  fs::create_symlink(dir / "elsewhere.jpg", folder / "a.jpg");
  EXPECT_EQ(catalog::copy_unique(src, folder, "a.jpg"), folder / "a 2.jpg");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.jpg"));

  // A source that cannot be read leaves no file behind.
  EXPECT_THROW(catalog::copy_unique(dir / "missing", folder, "m.jpg"), Error);
  EXPECT_FALSE(fs::exists(folder / "m.jpg"));
}

}  // namespace
}  // namespace tessary
