// make_subject_thumbnail on headshots the tests write, with a real database holding the
// subjects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "previews/previews_support.h"
#include "processing/thumbnails.h"
#include "support/command_fixture.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
namespace fx = tessary::testing;

class SubjectThumbnail : public ::testing::Test, public fx::CommandFixture {
 protected:
  // Adds one organisation and two subjects, which take ids 1 and 2 in the empty table.
  SubjectThumbnail() {
    auto conn = db().writer();
    conn->exec("INSERT INTO organizations (name) VALUES ('Riverside')");
    conn->exec(
        "INSERT INTO subjects (external_id, display_name, organization_id) "
        "VALUES ('7', 'Ada', 1), ('8', 'Ben', 1)");
  }

  std::optional<std::string> thumb(int64_t subject, const fs::path& headshot) {
    return processing::make_subject_thumbnail(app(), db(), subject, headshot);
  }

  std::optional<std::string> stored_path(int64_t subject) {
    auto conn = db().writer();
    SQLite::Statement q(*conn, "SELECT thumbnail_path FROM subjects WHERE id = ?1");
    q.bind(1, static_cast<int64_t>(subject));
    // No row and a NULL thumbnail_path both read as no thumbnail.
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  fs::path thumbs() { return home_ / "data" / "thumbnails"; }
  fx::TempDir photos_;
};

TEST_F(SubjectThumbnail, ScalesToAtMost256OnTheLongSide) {
  struct Case {
    int width, height;
    const char* name;
    int out_width, out_height;
  };
  // 200 × 300 scales by 256/300 to a width of 170.67, stored as 171; 257 × 256 gives 256 × 255;
  // 200 × 250 already fits and stays the same.
  for (const auto& c :
       {Case{200, 250, "small.png", 200, 250}, Case{200, 300, "over.png", 171, 256},
        Case{4000, 3000, "wide.jpg", 256, 192}, Case{3000, 4000, "tall.JPEG", 192, 256},
        Case{1000, 333, "strip.jfif", 255, 85}, Case{257, 256, "edge.jpe", 256, 255}}) {
    SCOPED_TRACE(c.name);
    const fs::path headshot = photos_ / c.name;
    // jfif and jpe files are JPEGs under another name.
    const fs::path written =
        fs::path(c.name).extension() == ".png" ? headshot : photos_ / "tmp.jpg";
    fx::write_image(fx::gradient(c.width, c.height), written);
    if (written != headshot) fs::rename(written, headshot);

    const auto path = thumb(1, headshot);
    ASSERT_TRUE(path.has_value());
    // The thumbnail's path depends only on the subject id, so each case overwrites the same file.
    EXPECT_EQ(*path, (thumbs() / "1.jpg").string());
    EXPECT_EQ(stored_path(1), path);
    // FF D8 FF opens every JPEG, whatever the headshot's format was.
    EXPECT_EQ(fx::read_bytes(*path).substr(0, 3), "\xFF\xD8\xFF");
    const auto size = fx::image_size(*path);
    EXPECT_EQ(size.width, c.out_width);
    EXPECT_EQ(size.height, c.out_height);
    EXPECT_EQ(size.bands, 3);
  }
  // Subject 2 was never given a headshot, and only 1.jpg was ever written.
  EXPECT_EQ(stored_path(2), std::nullopt);
  EXPECT_EQ(fx::file_names(thumbs()), std::vector<std::string>{"1.jpg"});
}

TEST_F(SubjectThumbnail, SizeRoundsTwiceLikeTheBoxThenTheFit) {
  using processing::subject_thumbnail_size;
  // A 1000 × 333 image lands at 255 on its long side instead of 256, while sizes that divide
  // evenly, such as 512 × 512 and 4000 × 3000, reach 256 and 256 × 100 stays the same.
  EXPECT_EQ(subject_thumbnail_size(1000, 333), std::make_pair(255u, 85u));
  EXPECT_EQ(subject_thumbnail_size(333, 1000), std::make_pair(85u, 255u));
  EXPECT_EQ(subject_thumbnail_size(256, 100), std::make_pair(256u, 100u));
  EXPECT_EQ(subject_thumbnail_size(512, 512), std::make_pair(256u, 256u));
  EXPECT_EQ(subject_thumbnail_size(4000, 3000), std::make_pair(256u, 192u));
}

TEST_F(SubjectThumbnail, OtherExtensionsAreLeftAlone) {
  // Every file holds a real PNG; only the name differs. In ".jpg" the dot starts the name, so
  // std::filesystem sees no extension.
  for (const char* name : {"face.HEIC", "face.tif", "face", ".jpg", "face.webp"}) {
    const fs::path headshot = photos_ / name;
    fx::write_image(fx::gradient(300, 300), photos_ / "src.png");
    fs::rename(photos_ / "src.png", headshot);
    EXPECT_EQ(thumb(1, headshot), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(thumbs() / "1.jpg"));
  EXPECT_EQ(stored_path(1), std::nullopt);
}

TEST_F(SubjectThumbnail, CorruptHeadshotWritesNothing) {
  const fs::path headshot = photos_ / "face.jpg";
  // The bytes start like a JPEG, so the extension and the first bytes pass but decoding fails.
  fx::write_bytes(headshot, "\xFF\xD8\xFF\xE0 not really a jpeg");
  try {
    thumb(2, headshot);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "decoding " + headshot.string());
    // The error names the headshot and keeps the decoder's causes beneath it.
    EXPECT_GT(e.chain().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(thumbs() / "2.jpg"));
  EXPECT_EQ(stored_path(2), std::nullopt);
}

TEST_F(SubjectThumbnail, ANewHeadshotReplacesTheOldThumbnail) {
  fx::write_image(fx::gradient(600, 300), photos_ / "first.jpg");
  fx::write_image(fx::gradient(300, 600), photos_ / "second.jpg");
  const auto first = thumb(2, photos_ / "first.jpg");
  const auto second = thumb(2, photos_ / "second.jpg");
  ASSERT_TRUE(first && second);
  // Both thumbnails of subject 2 use one path, so the second replaces the first.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(stored_path(2), second);
  // The second headshot is 300 × 600, so a height of 256 shows the replacement really happened.
  EXPECT_EQ(fx::image_size(*second).height, 256);
  EXPECT_EQ(fx::file_names(thumbs()), std::vector<std::string>{"2.jpg"});
}

TEST_F(SubjectThumbnail, UnknownSubjectStillGetsItsFile) {
  fx::write_image(fx::gradient(100, 100), photos_ / "face.jpg");
  // Subject 99 has no row: the file is written, but no row takes its path.
  const auto path = thumb(99, photos_ / "face.jpg");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(fs::is_regular_file(*path));
  auto conn = db().writer();
  EXPECT_EQ(
      conn->execAndGet("SELECT COUNT(*) FROM subjects WHERE thumbnail_path IS NOT NULL").getInt64(),
      0);
}

TEST_F(SubjectThumbnail, TransparencyIsDroppedNotBlended) {
  // Red where fully transparent: dropping the alpha keeps the red.
  catalog::ensure_vips();
  vips::VImage red = vips::VImage::black(300, 200, vips::VImage::option()->set("bands", 3)) +
                     std::vector<double>{255, 0, 0};
  // A zero alpha band makes every red pixel fully transparent.
  vips::VImage rgba = red.bandjoin(vips::VImage::black(300, 200)).cast(VIPS_FORMAT_UCHAR);
  fx::write_image(
      rgba.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
      photos_ / "clear.png");
  const auto path = thumb(1, photos_ / "clear.png");
  ASSERT_TRUE(path.has_value());
  vips::VImage out = vips::VImage::new_from_file(path->c_str());
  EXPECT_EQ(out.bands(), 3);
  // The red channel stays near 255 and green near 0: the alpha was dropped, not blended against a
  // background.
  EXPECT_GT(out[0].avg(), 200.0);
  EXPECT_LT(out[1].avg(), 50.0);
}

}  // namespace
}  // namespace tessary
