// processing_read_person_in_image through the real tessary-cli, which finds ExifTool as
// binaries/exiftool beside itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/exiftool_fixtures.h"
#include "support/photo_fixtures.h"
#include "support/temp_dir.h"

namespace tessary::testing {
namespace {

using nlohmann::json;

TEST(ReadPersonInImageCommand, CliPrintsTheFirstPersonOfEachPhoto) {
  TempDir home, photos;
  auto jane = photos / "jane.jpg";
  write_test_image(jane);
  // Two names are written, and only the first is expected in the output.
  exiftool_write(jane,
                 {"-XMP-iptcExt:PersonInImage=Jane Doe", "-XMP-iptcExt:PersonInImage=Ann Poe"});
  auto nobody = photos / "nobody.png";
  write_test_image(nobody);
  // Never created; beside readable files it gets a null name and the batch still succeeds.
  auto missing = photos / "missing.jpg";

  // Results come back in request order, one object per path, whatever the file's format or
  // presence.
  json args = {{"filePaths", {jane.string(), nobody.string(), missing.string()}}};
  auto r = invoke_cli(home.path(), "processing_read_person_in_image", args.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            json::array({{{"file_path", jane.string()}, {"person_in_image", "Jane Doe"}},
                         {{"file_path", nobody.string()}, {"person_in_image", nullptr}},
                         {{"file_path", missing.string()}, {"person_in_image", nullptr}}}));

  // An empty list succeeds and prints an empty JSON array followed by a newline.
  r = invoke_cli(home.path(), "processing_read_person_in_image", R"({"filePaths":[]})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

TEST(ReadPersonInImageCommand, ErrorsReachTheCaller) {
  TempDir home, photos;
  // A batch holding only a missing file fails, and ExifTool's own "File not found" text reaches
  // standard error.
  auto r = invoke_cli(home.path(), "processing_read_person_in_image",
                      json({{"filePaths", {(photos / "gone.jpg").string()}}}).dump());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("exiftool failed ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File not found"), std::string::npos) << r.err;

  // Empty args are rejected with a message naming the command and the missing key.
  r = invoke_cli(home.path(), "processing_read_person_in_image", "{}");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(
      r.err.find("invalid args `filePaths` for command `processing_read_person_in_image`: command "
                 "processing_read_person_in_image missing required key filePaths\n"),
      std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tessary::testing
