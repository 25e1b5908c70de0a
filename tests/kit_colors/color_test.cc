// Kit colour samples and the learned kit clusters on a real migrated database.
#include "face/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "kit_colors/kit_fixture.h"

namespace tessary::testing {
namespace {

using face::KitCluster;
using Clusters = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (colour, count)

// Reduces clusters to (colour, sample count) pairs so expected values can be written as literals.
Clusters as_pairs(const std::vector<KitCluster>& clusters) {
  Clusters out;
  for (const auto& c : clusters) out.emplace_back(c.color_rgb, c.sample_count);
  return out;
}

// ---- samples ----

class ColorSamples : public KitDb {
 protected:
  // One category and one detection on one photo, for samples to point at.
  void SetUp() override {
    const auto o = org();
    team = category(o, "Reds");
    const auto p = photo(job(o), "/photos/a.jpg");
    face = detection(p, "auto", std::nullopt, std::nullopt);
  }
  std::int64_t team = 0, face = 0;
};

// Both insert functions return nullopt on success and the database's error text on failure.
TEST_F(ColorSamples, StoresTheRowAsGivenAndReportsDatabaseFailures) {
  {
    auto w = pool().writer();
    EXPECT_EQ(face::insert_color_sample(*w, team, 0xF80808, std::nullopt, "auto_approved"),
              std::nullopt);
    // A category that does not exist: the foreign key refuses it and the text comes back.
    EXPECT_EQ(face::insert_color_sample(*w, team + 100, 0x0808F8, std::nullopt, "auto_approved"),
              "FOREIGN KEY constraint failed");
  }
  // The inner block ends w before insert_confirmed_sample, which is given the whole pool rather
  // than a connection.
  EXPECT_EQ(face::insert_confirmed_sample(pool(), team, 0x08F808, face), std::nullopt);

  // Two rows: the refused insert left nothing. 16254984 is 0xF80808 and 587784 is 0x08F808.
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples WHERE color_rgb = 16254984 AND "
                   "face_detection_id IS NULL AND source = 'auto_approved' AND "
                   "sampled_at >= datetime('now', '-1 minute')"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples WHERE color_rgb = 587784 AND "
                   "face_detection_id = " +
                   std::to_string(face) + " AND source = 'confirmed'"),
            1);
}

// Confirmations are not merged: the same colour and detection twice gives two rows.
TEST_F(ColorSamples, ConfirmingTwiceStoresTwoSamples) {
  EXPECT_EQ(face::insert_confirmed_sample(pool(), team, 0xF80808, face), std::nullopt);
  EXPECT_EQ(face::insert_confirmed_sample(pool(), team, 0xF80808, face), std::nullopt);
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples WHERE source = 'confirmed'"), 2);
}

// Deleting the detection keeps the sample with face_detection_id set to NULL, while deleting the
// category removes its samples.
TEST_F(ColorSamples, OutliveTheirDetectionAndGoWithTheirCategory) {
  EXPECT_EQ(face::insert_confirmed_sample(pool(), team, 0xF80808, face), std::nullopt);
  exec("DELETE FROM face_detections WHERE id = " + std::to_string(face));
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples WHERE face_detection_id IS NULL"),
            1);

  exec("DELETE FROM categories WHERE id = " + std::to_string(team));
  EXPECT_EQ(scalar("SELECT count(*) FROM category_color_samples"), 0);
}

// ---- clusters ----

class KitClusters : public KitDb {
 protected:
  face::KitClusterMap load(const std::vector<std::int64_t>& ids) {
    auto w = pool().writer();
    return face::load_kit_clusters(*w, ids);
  }
};

// Only auto_approved and confirmed samples from the last 365 days, with a channel sum of at most
// 700, are clustered. A colour within 80 joins a cluster, a fifth colour joins its nearest one, a
// cluster is the count-weighted rounded mean, and clusters are ordered by count. For red: (255 ×
// 10 + 248 × 3) / 13 = 253.4 gives 0xFD; for green: 24 / 13 = 1.8 gives 2.
TEST_F(KitClusters, ClusterTheUsableSamplesOfEachCategory) {
  struct Sample {
    std::int64_t color;
    int count;
    std::string source = "auto_approved";
    int days_ago = 0;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
    Clusters want;  // empty: the category has no entry
  };
  // Other worked means: (0x20 × 5 + 0x48 × 2) / 7 = 43.4 gives 0x2B; (0x10 × 5 + 0x30) / 6 = 21.3
  // gives 0x15; (0xE0 × 4 + 0xE8 × 3) / 7 = 227.4 gives 0xE3. Channel sums: 0xF0F0F0 is 720 and is
  // left out, 0xE8E8E8 is 696 and is kept.
  const Case cases[] = {
      {"no samples", {}, {}},
      {"near-white colours above a channel sum of 700 are left out",
       {{0xFFFFFF, 3}, {0xF0F0F0, 3}, {0xE8E8E8, 1}},
       {{0xE8E8E8, 1}}},
      {"only samples of the last 365 days count",
       {{0x102030, 5, "auto_approved", 366}, {0x405060, 1, "confirmed", 364}, {0x405060, 1}},
       {{0x405060, 2}}},
      {"only the two trusted sources count",
       {{0x102030, 5, "ocr_only"}, {0x405060, 1, "confirmed"}},
       {{0x405060, 1}}},
      {"23.04 apart: one cluster with the weighted, rounded mean",
       {{0xFF0000, 10}, {0xF80808, 3}},
       {{0xFD0202, 13}}},
      {"exactly 80 apart joins", {{0x202020, 5}, {0x204820, 2}}, {{0x202B20, 7}}},
      {"96 apart starts a second cluster",
       {{0x202020, 5}, {0x205020, 2}},
       {{0x202020, 5}, {0x205020, 2}}},
      // Black is nearest to red; red's mean 1275 / 6 = 212.5 rounds away from zero.
      {"a fifth colour joins its nearest cluster however far",
       {{0xFF0000, 5}, {0x00FF00, 4}, {0x0000FF, 3}, {0xFFFF00, 2}, {0x000000, 1}},
       {{0xD50000, 6}, {0x00FF00, 4}, {0x0000FF, 3}, {0xFFFF00, 2}}},
      // The middle colour is 64 from both; the cluster made first takes it.
      {"at equal distance the earlier cluster absorbs",
       {{0x101010, 5}, {0x105010, 4}, {0x103010, 1}},
       {{0x101510, 6}, {0x105010, 4}}},
      {"clusters are ordered by their final counts",
       {{0x202020, 5}, {0xE00000, 4}, {0xE80808, 3}},
       {{0xE30303, 7}, {0x202020, 5}}},
  };
  const auto o = org();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new category per case keeps each case's samples apart.
    const auto cat = category(o, "team " + std::to_string(++n));
    for (const Sample& s : c.samples) samples(cat, s.color, s.count, s.source, s.days_ago);
    const auto map = load({cat});
    // No usable samples means no map entry at all, not an entry with an empty list.
    if (c.want.empty()) {
      EXPECT_TRUE(map.empty());
      continue;
    }
    ASSERT_EQ(map.size(), 1u);
    ASSERT_TRUE(map.contains(cat));
    EXPECT_EQ(as_pairs(map.at(cat)), c.want);
  }
}

// An empty id list must return before any query runs, since this bare connection has no samples
// table and one id makes the query throw.
TEST_F(KitClusters, AnEmptyListRunsNoQuery) {
  // A connection without the samples table: any query would fail.
  SQLite::Database bare(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  EXPECT_TRUE(face::load_kit_clusters(bare, {}).empty());
  const std::vector<std::int64_t> one{1};
  EXPECT_THROW(face::load_kit_clusters(bare, one), SQLite::Exception);
}

TEST_F(KitClusters, ManyCategoriesInOneCallMatchOneCallEach) {
  const auto o = org();
  std::vector<std::int64_t> ids;
  // Of i from 0 to 599, 86 values have i % 7 == 3 and get no samples, so 514 categories get
  // clusters.
  for (int i = 0; i < 600; ++i) {
    const auto cat = category(o, "team " + std::to_string(i));
    ids.push_back(cat);
    if (i % 7 == 3) continue;  // some teams have no samples
    // Masking with 0x7F7F7F keeps every channel at 127 or below, a channel sum of at most 381, so
    // no sample is left out as near-white.
    samples(cat, (i * 0x010203) & 0x7F7F7F, 1 + i % 3);
    // Even categories get a second colour near pure blue with count 4, so some results hold more
    // than one cluster.
    if (i % 2 == 0) samples(cat, 0x0000F0 + i % 11, 4);
  }
  // Repeats and reversed order, across the chunk boundary.
  std::vector<std::int64_t> asked(ids.rbegin(), ids.rend());
  asked.insert(asked.end(), ids.begin(), ids.begin() + 20);
  const auto all = load(asked);

  std::map<std::int64_t, Clusters> one_by_one;
  for (const auto id : ids) {
    for (const auto& [cat, clusters] : load({id})) one_by_one[cat] = as_pairs(clusters);
  }
  std::map<std::int64_t, Clusters> together;
  for (const auto& [cat, clusters] : all) together[cat] = as_pairs(clusters);
  // Repeated ids give one entry each, and categories without samples are absent.
  EXPECT_EQ(together.size(), 600u - 86u);
  EXPECT_EQ(together, one_by_one);
}

// ---- pair rows ----

TEST_F(KitDb, CollectPairRowsReadsIdAndTextAndStopsAtTheFirstBadRow) {
  auto w = pool().writer();
  SQLite::Statement good(*w, "SELECT 3, 'seven' UNION ALL SELECT 1, ''");
  EXPECT_EQ(face::collect_pair_rows(good),
            (std::vector<std::pair<std::int64_t, std::string>>{{3, "seven"}, {1, ""}}));

  struct Case {
    const char* sql;
    const char* error;
  };
  // Each bad statement has a wrong column, so every one must throw, including those whose first
  // row is good.
  const Case bad[] = {
      {"SELECT 1, 'a' UNION ALL SELECT 2, NULL", "Invalid column type Null at index: 1"},
      {"SELECT 1, 'a' UNION ALL SELECT 2, 12", "Invalid column type Integer at index: 1"},
      {"SELECT 'x', 'a'", "Invalid column type Text at index: 0"},
  };
  for (const Case& c : bad) {
    SQLite::Statement q(*w, c.sql);
    try {
      face::collect_pair_rows(q);
      ADD_FAILURE() << c.sql << ": no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
          << c.sql << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace tessary::testing
