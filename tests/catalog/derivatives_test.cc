/*
 * Tests catalog derivatives. make_catalog_derivatives decodes one image and writes an optional
 * preview and a thumbnail, each with its own path, size limit and quality, and returns the decoded
 * image's width and height. catalog_derivative_dir places output under a two-character hash-prefix
 * folder. preview_settings reads the preview size and quality from the settings table, clamping
 * values or falling back to defaults. Images come from fixture helpers and are measured after
 * writing.
 */
#include "catalog/derivatives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/fixtures.h"
#include "catalog/preview_settings.h"
#include "core/error.h"
#include "db/pool.h"
#include "db/settings_store.h"
#include "support/temp_dir.h"

namespace tessary::catalog {
namespace {

using ::testing::StartsWith;
using tessary::testing::TempDir;
namespace fx = tessary::testing;

TEST(MakeCatalogDerivatives, PreviewAndThumbnailFromOneDecode) {
  TempDir dir;
  // For example, 6000x4000 scaled to a 2048 long edge gives 2048x1365 (1365.33 rounded), and the
  // 512 thumbnail is 512x341. A 1000x800 source keeps its size as the preview, and its thumbnail
  // is 512x410 (409.6 rounded to the nearest pixel).
  struct Case {
    int w, h;
    int pw, ph, tw, th;
  } cases[] = {
      {6000, 4000, 2048, 1365, 512, 341},
      {1000, 800, 1000, 800, 512, 410},  // the preview is never enlarged
  };
  for (const auto& c : cases) {
    auto src = fx::write_image(fx::gradient(c.w, c.h), dir / "src.jpg");
    DerivativeSpec preview{(dir / "p.jpg").string(), 2048, 85};
    DerivativeSpec thumb{(dir / "t.jpg").string(), kThumbDim, kThumbQuality};
    auto size = make_catalog_derivatives(src, std::nullopt, preview, thumb, std::nullopt);
    // The returned size is the source's own, not the preview's.
    EXPECT_EQ(size, std::make_pair(static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)));
    auto p = fx::image_size(preview.out_path);
    auto t = fx::image_size(thumb.out_path);
    EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(c.pw, c.ph)) << c.w;
    EXPECT_EQ(std::make_pair(t.width, t.height), std::make_pair(c.tw, c.th)) << c.w;
  }
}

TEST(MakeCatalogDerivatives, ThumbnailOnlyUsesTheExistingPreview) {
  TempDir dir;
  auto original = fx::write_image(fx::gradient(6000, 4000), dir / "orig.jpg");
  auto existing_preview = fx::write_image(fx::gradient(2048, 1365), dir / "p.jpg");
  DerivativeSpec thumb{(dir / "t.jpg").string(), kThumbDim, kThumbQuality};

  // With no preview requested, the existing file passed last is decoded instead of the original,
  // so the returned size is that file's 2048x1365.
  auto size = make_catalog_derivatives(original, std::nullopt, std::nullopt, thumb,
                                       existing_preview.string());
  EXPECT_EQ(size, std::make_pair(2048u, 1365u));  // the preview file's size
  EXPECT_EQ(fx::image_size(thumb.out_path).width, 512);

  // The alternate source is missing: the original is decoded.
  size = make_catalog_derivatives(original, std::nullopt, std::nullopt, thumb,
                                  (dir / "gone.jpg").string());
  EXPECT_EQ(size, std::make_pair(6000u, 4000u));

  // With a preview requested the alternate source is not used.
  DerivativeSpec preview{(dir / "p2.jpg").string(), 1024, 80};
  size = make_catalog_derivatives(original, std::nullopt, preview, thumb,
                                  existing_preview.string());
  EXPECT_EQ(size, std::make_pair(6000u, 4000u));
}

TEST(MakeCatalogDerivatives, FailedPreviewMakesNoThumbnail) {
  TempDir dir;
  auto src = fx::write_image(fx::gradient(800, 600), dir / "src.jpg");
  DerivativeSpec preview{(dir / "missing-folder" / "p.jpg").string(), 2048, 80};
  DerivativeSpec thumb{(dir / "t.jpg").string(), kThumbDim, kThumbQuality};
  // The preview's folder does not exist, so its write fails with "write <path>: ", and the
  // thumbnail is not written after it.
  try {
    make_catalog_derivatives(src, std::nullopt, preview, thumb, std::nullopt);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), StartsWith("write " + preview.out_path + ": "));
  }
  EXPECT_FALSE(std::filesystem::exists(thumb.out_path));
}

TEST(CatalogDerivativeDir, FansOutByHashPrefix) {
  TempDir dir;
  const std::string hash(64, 'a');
  // The folder is the hash's first two characters under catalog-derivatives, and it is created
  // when missing.
  auto folder = catalog_derivative_dir(dir.path(), "ab" + hash.substr(2));
  EXPECT_EQ(folder, dir / "catalog-derivatives" / "ab");
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A second call on the existing folder returns the same path without error.
  EXPECT_EQ(catalog_derivative_dir(dir.path(), "ab" + hash.substr(2)), folder);  // exists: fine
  EXPECT_EQ(preview_file_name("abc"), "abc-p.jpg");
  EXPECT_EQ(thumb_file_name("abc"), "abc-t.jpg");

  // A file where the folder must go.
  fx::write_bytes(dir / "blocked", "x");
  try {
    // A file named blocked stands where the folder must go, so creation fails. The message names
    // the whole folder path, ending in the hash's first two characters.
    catalog_derivative_dir(dir / "blocked", hash);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(),
                StartsWith("creating " + (dir / "blocked/catalog-derivatives/aa").string() + ": "));
  }
}

TEST(PreviewSettings, ReadFromTheDatabaseParsedClampedOrDefault) {
  TempDir dir;
  auto pool = db::DbPool::open(dir / "app.db");
  using S = std::optional<std::string>;
  struct Case {
    S dim, quality;
    uint32_t want_dim;
    int want_quality;
  } cases[] = {
      {std::nullopt, std::nullopt, 2048, 80},  // NULL values
      {"800", "50", 1024, 60},
      {"5000", "99", 4096, 95},
      {"+2560", "85", 2560, 85},
      {"2048 ", "300", 2048, 80},  // a trailing space; above 8 bits
      {"abc", "-5", 2048, 80},
      {"4294967296", "255", 2048, 95},  // above 32 bits; 255 is clamped
  };
  // The dimension accepts a leading + and is clamped to 1024..4096, while quality is clamped to
  // 60..95. Trailing spaces, non-numbers, negatives, a quality above 255 and a dimension above 32
  // bits all fall back to 2048 and 80.
  for (const auto& c : cases) {
    {
      auto conn = pool->writer();
      // set_setting takes an optional, so nullopt stores NULL.
      db::set_setting(*conn, "catalog_preview_dim", c.dim);
      db::set_setting(*conn, "catalog_preview_quality", c.quality);
    }
    // Each case rewrites both rows before reading, so no case depends on the one before it.
    auto got = preview_settings(*pool);
    EXPECT_EQ(got.dim, c.want_dim) << c.dim.value_or("(null)");
    EXPECT_EQ(got.quality, c.want_quality) << c.quality.value_or("(null)");
  }
  {
    // No rows at all; then values stored as bytes ("3000", "70"), which are not text.
    auto conn = pool->writer();
    // Removing both rows gives the same defaults as NULL values.
    conn->exec("DELETE FROM settings WHERE key LIKE 'catalog_preview_%'");
  }
  EXPECT_EQ(preview_settings(*pool), (PreviewSettings{2048, 80}));
  // Values stored as blobs are not read as text: read_setting returns nullopt and the defaults
  // apply.
  pool->writer()->exec(
      "INSERT INTO settings(key, value) VALUES ('catalog_preview_dim', X'33303030'), "
      "('catalog_preview_quality', X'3730')");
  EXPECT_EQ(read_setting(*pool, "catalog_preview_dim"), std::nullopt);
  EXPECT_EQ(preview_settings(*pool), (PreviewSettings{2048, 80}));
}

}  // namespace
}  // namespace tessary::catalog
