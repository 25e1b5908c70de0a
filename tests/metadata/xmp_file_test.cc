// Stand-alone XMP files: made from tag assignments, replaced, and read back.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "exif/xmp_file.h"
#include "metadata/metadata_fixture.h"
#include "platform/temp_dir.h"

namespace tessary::testing {
namespace {

using MetadataXmp = MetadataCommands;

// Every field built here has list false, so the tests below show how tags behave when they are not
// marked as lists.
Json field(const std::string& tag, const std::string& value) {
  return {{"tag", tag}, {"value", value}, {"list", false}};
}

TEST_F(MetadataXmp, SubjectListGoesOutAndComesBackAsTwoItems) {
  const std::string xmp = (photos_ / "preset.xmp").string();
  // A successful export answers null.
  EXPECT_TRUE(ok("metadata_export_xmp",
                 {{"xmpPath", xmp},
                  {"fields",
                   {field("XMP-dc:Subject", "a, b"), field("XMP-dc:Title", "Été – final"),
                    field("XMP-xmp:Rating", "3")}}})
                  .is_null());
  // Subject is exported with list false, yet it holds two items; the read joins them back into "a,
  // b".
  EXPECT_EQ(exiv2_count(xmp, "Xmp.dc.subject"), "2");
  EXPECT_EQ(exiv2_value(xmp, "Xmp.dc.subject"), "a, b");
  EXPECT_EQ(exiv2_value(xmp, "Xmp.xmp.Rating"), "3");
  auto tags = ok("metadata_load_xmp_file", {{"xmpPath", xmp}});
  EXPECT_EQ(tags["XMP-dc:Subject"], "a, b");
  // Accented letters and the dash come back unchanged.
  EXPECT_EQ(tags["XMP-dc:Title"], "Été – final");
  EXPECT_EQ(tags["XMP-xmp:Rating"], "3");
  // The load answer carries only the file's tags, without ExifTool's SourceFile entry.
  EXPECT_FALSE(tags.contains("SourceFile"));

  // No fields: still a readable XMP file, without those tags.
  const std::string empty = (photos_ / "empty.xmp").string();
  // Even with no fields a file is written that the load command can read back as an object.
  EXPECT_TRUE(ok("metadata_export_xmp", {{"xmpPath", empty}, {"fields", Json::array()}}).is_null());
  auto none = ok("metadata_load_xmp_file", {{"xmpPath", empty}});
  EXPECT_TRUE(none.is_object());
  EXPECT_FALSE(none.contains("XMP-dc:Subject"));
}

TEST_F(MetadataXmp, AnExistingFileIsReplaced) {
  const std::string xmp = (photos_ / "preset.xmp").string();
  ok("metadata_export_xmp", {{"xmpPath", xmp}, {"fields", {field("XMP-dc:Title", "First")}}});
  ok("metadata_export_xmp",
     {{"xmpPath", xmp}, {"fields", {field("XMP-dc:Description", "Second")}}});
  auto tags = ok("metadata_load_xmp_file", {{"xmpPath", xmp}});
  EXPECT_EQ(tags["XMP-dc:Description"], "Second");
  // Title from the first export is gone, so the second export wrote a new file rather than editing
  // the old one.
  EXPECT_FALSE(tags.contains("XMP-dc:Title")) << "a new file, not the old one edited";
  // A file that is no XMP at all is replaced as well; no temporary file stays behind.
  std::ofstream(xmp) << "old notes";
  ok("metadata_export_xmp", {{"xmpPath", xmp}, {"fields", {field("XMP-dc:Title", "Third")}}});
  EXPECT_EQ(ok("metadata_load_xmp_file", {{"xmpPath", xmp}})["XMP-dc:Title"], "Third");
  // Only the XMP file remains, so no temporary file is left from the replacement.
  EXPECT_EQ(listing(photos_.path()), (std::set<std::string>{xmp}));
}

TEST_F(MetadataXmp, PercentSignsInThePathAreTakenLiterally) {
  // The folder name and each file name hold percent sequences that ExifTool would otherwise expand
  // in output names.
  const fs::path folder = photos_ / "a%db";
  fs::create_directories(folder);
  for (const char* name : {"100%fx.xmp", "%d%f.%e", "50%%.xmp"}) {
    const fs::path xmp = folder / name;
    ok("metadata_export_xmp",
       {{"xmpPath", xmp.string()}, {"fields", {field("XMP-dc:Title", name)}}});
    EXPECT_TRUE(fs::is_regular_file(xmp)) << xmp;
    EXPECT_EQ(ok("metadata_load_xmp_file", {{"xmpPath", xmp.string()}})["XMP-dc:Title"], name);
  }
  // Four entries means no file landed under an expanded name.
  EXPECT_EQ(listing(photos_.path()).size(), 4u);  // the folder and its three files
}

TEST_F(MetadataXmp, StubIsExactAndPrivate) {
  const std::string expected =
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "    <rdf:Description rdf:about=\"\"/>\n"
      "  </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n";
  // The length pins the exact stub text, so any edit to the literal is caught here.
  ASSERT_EQ(expected.size(), 238u);
  // An export is run first so the stub file exists to be inspected.
  ok("metadata_export_xmp", {{"xmpPath", (photos_ / "p.xmp").string()}, {"fields", Json::array()}});
  const fs::path stub = exif::xmp_stub_path();
  EXPECT_EQ(stub, platform::private_temp_dir() / "morvane-xmp-stub.xmp");
  EXPECT_EQ(read_bytes(stub), expected);
  struct stat st {};
  ASSERT_EQ(::stat(stub.c_str(), &st), 0);
  // Mode bits 0600 mean only the owner can read or write the stub, and 0700 below means only the
  // owner can enter its folder.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(stub.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // No copy of the stub is left in the shared temp directory.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "morvane-xmp-stub.xmp"));
}

TEST_F(MetadataXmp, ConcurrentExportsGiveCompleteFiles) {
  constexpr int kExports = 8;
  std::vector<std::thread> threads;
  std::vector<CommandReply> replies(kExports);
  for (int i = 0; i < kExports; ++i) {
    // Each thread writes only its own replies slot, so the shared vector needs no lock.
    threads.emplace_back([&, i] {
      replies[i] =
          call("metadata_export_xmp", {{"xmpPath", (photos_ / fmt::format("p{}.xmp", i)).string()},
                                       {"fields",
                                        {field("XMP-dc:Title", fmt::format("preset {}", i)),
                                         field("XMP-dc:Subject", "a, b")}}});
    });
  }
  // All threads are joined before any reply is read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kExports; ++i) {
    EXPECT_TRUE(replies[i].ok) << replies[i].value;
    auto tags =
        ok("metadata_load_xmp_file", {{"xmpPath", (photos_ / fmt::format("p{}.xmp", i)).string()}});
    EXPECT_EQ(tags["XMP-dc:Title"], fmt::format("preset {}", i));
    EXPECT_EQ(tags["XMP-dc:Subject"], "a, b");
  }
  // Exactly eight entries: one per export, with no stray temporary files.
  EXPECT_EQ(listing(photos_.path()).size(), static_cast<size_t>(kExports));
}

TEST_F(MetadataXmp, TagsMustLandInTheXmp) {
  const std::string xmp = (photos_ / "preset.xmp").string();
  // Tags from other groups are written to their XMP counterparts: IPTC keywords to dc:Subject, the
  // caption to dc:Description, and the EXIF comment to XMP-exif.
  ok("metadata_export_xmp",
     {{"xmpPath", xmp},
      {"fields",
       {field("IPTC:Keywords", "red, blue"), field("IPTC:Caption-Abstract", "Cap"),
        field("EXIF:UserComment", "Note")}}});
  auto tags = ok("metadata_load_xmp_file", {{"xmpPath", xmp}});
  EXPECT_EQ(tags["XMP-dc:Subject"], "red, blue");
  EXPECT_EQ(tags["XMP-dc:Description"], "Cap");
  EXPECT_EQ(tags["XMP-exif:UserComment"], "Note");

  // Refused before ExifTool runs: the file there stays as it was.
  const std::string before = read_bytes(xmp);
  // Two kinds of failure: tags with no XMP counterpart cannot be written to the file, and names
  // that are options, redirections or the file name are invalid.
  const std::pair<std::string, std::string> refused[] = {
      {"IFD0:Artist", "cannot write IFD0:Artist to " + xmp},
      {"IPTC:City", "cannot write IPTC:City to " + xmp},
      {"Comment<", "invalid tag name: Comment<"},
      {"FileName", "invalid tag name: FileName"},
      {"-o", "invalid tag name: -o"},
  };
  for (const auto& [tag, message] : refused) {
    // A valid Title goes with each bad tag, and the whole export is still refused.
    EXPECT_EQ(error("metadata_export_xmp",
                    {{"xmpPath", xmp}, {"fields", {field("XMP-dc:Title", "x"), field(tag, "v")}}}),
              message);
  }
  // Nothing at all is written on refusal, because the file keeps its earlier bytes.
  EXPECT_EQ(read_bytes(xmp), before);
  EXPECT_EQ(listing(photos_.path()), (std::set<std::string>{xmp}));
}

TEST_F(MetadataXmp, FailuresLeaveNothingBehind) {
  // The target is a folder: the rename fails, the folder and its content stay.
  const fs::path folder = photos_ / "taken.xmp";
  fs::create_directories(folder / "inside");
  EXPECT_EQ(error("metadata_export_xmp",
                  {{"xmpPath", folder.string()}, {"fields", {field("XMP-dc:Title", "x")}}}),
            "writing " + folder.string());
  // The parent folder does not exist, so the write cannot take place.
  const fs::path nowhere = photos_ / "missing" / "p.xmp";
  EXPECT_EQ(error("metadata_export_xmp",
                  {{"xmpPath", nowhere.string()}, {"fields", {field("XMP-dc:Title", "x")}}}),
            "writing " + nowhere.string());
  // Only the folder that was already in the way remains, with its content; neither failure left a
  // file behind.
  EXPECT_EQ(listing(photos_.path()),
            (std::set<std::string>{folder.string(), (folder / "inside").string()}));
}

TEST_F(MetadataXmp, LoadingWhatExifToolCannotReadFails) {
  const std::string gone = (photos_ / "gone.xmp").string();
  auto e = error("metadata_load_xmp_file", {{"xmpPath", gone}});
  // ExifTool's message is passed through as it stands, trailing newline included.
  EXPECT_EQ(e, "exiftool read_xmp_file failed: Error: File not found - " + gone + "\n");
  // A file of any kind ExifTool reads answers with its tags; a photo's XMP is there too.
  auto jpg = photo(photos_ / "a.jpg", {"-XMP-dc:Title=In a photo"});
  // Loading is not limited to .xmp files: the XMP inside a JPEG is read as well.
  EXPECT_EQ(ok("metadata_load_xmp_file", {{"xmpPath", jpg}})["XMP-dc:Title"], "In a photo");
}

}  // namespace
}  // namespace tessary::testing
