/*
 * Stores kit colour samples and derives per-category colour clusters from them. An insert binds
 * one row into category_color_samples and reports any failure as returned text. Loading works in
 * steps. First it removes duplicate category ids and queries them in chunks of kClusterQueryChunk.
 * It then collects each category's (colour, sample count) pairs in query order. Finally a greedy
 * pass merges those colours into at most four clusters per category, with count-weighted mean
 * channels. A category whose samples give no cluster gets no map entry.
 */
#include "face/color.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "db/columns.h"
#include "db/pool.h"

namespace tessary::face {
namespace {

constexpr const char* kInsertSample =
    "INSERT INTO category_color_samples (category_id, color_rgb, face_detection_id, source) "
    "VALUES (?1, ?2, ?3, ?4)";

// Counts identical colours per category over the last 365 days' 'auto_approved' and 'confirmed'
// samples. The channel-byte sum must be at most 700, which drops the lightest colours: 0xFFFFFF
// sums to 765 and is excluded, 0xE6E6E6 sums to 690 and is kept. `{}` becomes one `?` per id.
constexpr const char* kClusterQuery =
    "SELECT category_id, color_rgb, COUNT(*) AS sample_count FROM category_color_samples "
    "WHERE sampled_at >= datetime('now', '-365 days') AND source IN ('auto_approved', "
    "'confirmed') AND category_id IN ({}) AND ((color_rgb / 65536) + ((color_rgb / 256) % 256) "
    "+ (color_rgb % 256)) <= 700 GROUP BY category_id, color_rgb ORDER BY category_id, "
    "sample_count DESC";

constexpr float kJoinDistance = 80.0f;
constexpr std::size_t kMaxClusters = 4;

// A cluster being built: its sample count and the running means of its channels.
struct WorkingCluster {
  std::int64_t count = 0;
  float r = 0, g = 0, b = 0;
};

// Rounds a running mean back to a byte; the clamp keeps float error from leaving 0..255.
std::uint32_t channel_byte(float mean) {
  return static_cast<std::uint32_t>(std::clamp(std::round(mean), 0.0f, 255.0f));
}

// Packs the rounded means as 0xRRGGBB, the form redmean_distance compares and KitCluster stores.
std::uint32_t centre(const WorkingCluster& c) {
  return (channel_byte(c.r) << 16) | (channel_byte(c.g) << 8) | channel_byte(c.b);
}

// Shifts through u64 so a negative stored colour still yields its low bytes; e.g. 0x12AB34 at
// shift 8 gives 0xAB = 171.
float channel(std::int64_t color, int shift) {
  return static_cast<float>((static_cast<std::uint64_t>(color) >> shift) & 255);
}

// The query's rows of one chunk of distinct ids, added per category in row order.
void read_chunk(SQLite::Database& conn, std::span<const std::int64_t> ids,
                std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>& out) {
  std::string marks;
  // For three ids this builds "?,?,?", and parameter i + 1 is bound to ids[i].
  for (std::size_t i = 0; i < ids.size(); ++i) marks += i == 0 ? "?" : ",?";
  SQLite::Statement q(conn, fmt::format(kClusterQuery, marks));
  for (std::size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
  while (q.executeStep()) {
    // Rows arrive sorted by category and then by descending count, so each category's vector keeps
    // that order.
    out[db::column_i64(q, 0)].emplace_back(db::column_i64(q, 1), db::column_i64(q, 2));
  }
}

// Greedy clustering of one category's (colour, count) pairs, given in query order: the most
// frequent colours first, each joining the nearest cluster within 80 or starting one of at
// most four.
std::vector<KitCluster> cluster_colors(std::vector<std::pair<std::int64_t, std::int64_t>> pairs) {
  // Re-sorts by descending count for any input order; being stable, it keeps equal counts in their
  // given order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<WorkingCluster> clusters;
  for (const auto& [color, n] : pairs) {
    // A non-positive count would zero or invert the weighted means below, so such pairs are
    // skipped.
    if (n < 1) continue;
    const float r = channel(color, 16), g = channel(color, 8), b = channel(color, 0);
    if (clusters.empty()) {
      clusters.push_back({n, r, g, b});
      continue;
    }
    const auto packed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(color) & 0xFFFFFF);
    std::size_t nearest = 0;
    // Distances are taken to each cluster's rounded, packed centre rather than its float means;
    // the strict comparison below keeps the earliest cluster on a tie.
    float nearest_distance = redmean_distance(packed, centre(clusters[0]));
    for (std::size_t i = 1; i < clusters.size(); ++i) {
      const float d = redmean_distance(packed, centre(clusters[i]));
      if (d < nearest_distance) nearest = i, nearest_distance = d;
    }
    if (nearest_distance > kJoinDistance && clusters.size() < kMaxClusters) {
      clusters.push_back({n, r, g, b});
      continue;
    }
    // Once four clusters exist a colour joins the nearest however far it lies.
    WorkingCluster& c = clusters[nearest];
    // Count-weighted mean, e.g. a cluster of 3 samples with red 100 joined by 1 sample of red 140
    // gets red (300 + 140) / 4 = 110.
    const auto count = static_cast<float>(c.count), add = static_cast<float>(n);
    const auto total = static_cast<float>(c.count + n);
    c.r = (c.r * count + r * add) / total;
    c.g = (c.g * count + g * add) / total;
    c.b = (c.b * count + b * add) / total;
    c.count += n;
  }
  // Most samples first; equal counts keep the order in which their clusters were started.
  std::stable_sort(
      clusters.begin(), clusters.end(),
      [](const WorkingCluster& a, const WorkingCluster& b) { return a.count > b.count; });
  std::vector<KitCluster> out;
  out.reserve(clusters.size());
  for (const WorkingCluster& c : clusters) out.push_back({centre(c), c.count});
  return out;
}

}  // namespace

// Any exception from preparing, binding or executing is caught, and its text is returned instead
// of thrown.
std::optional<std::string> insert_color_sample(SQLite::Database& conn, std::int64_t category_id,
                                               std::int64_t color_rgb,
                                               std::optional<std::int64_t> detection_id,
                                               std::string_view source) {
  try {
    SQLite::Statement q(conn, kInsertSample);
    q.bind(1, category_id);
    q.bind(2, color_rgb);
    db::bind_opt(q, 3, detection_id);
    q.bind(4, std::string(source));
    q.exec();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> insert_confirmed_sample(db::DbPool& pool, std::int64_t category_id,
                                                   std::int64_t color_rgb,
                                                   std::int64_t detection_id) {
  // `writer` lives until the function returns, so the insert runs on the connection it holds.
  auto writer = pool.writer();
  return insert_color_sample(*writer, category_id, color_rgb, detection_id, kSourceConfirmed);
}

KitClusterMap load_kit_clusters(SQLite::Database& conn,
                                std::span<const std::int64_t> category_ids) {
  KitClusterMap out;
  if (category_ids.empty()) return out;
  // Each id once, so that no category's rows come back from two chunks.
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (const std::int64_t id : category_ids) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> pairs;
  // E.g. 1,200 distinct ids make three queries, of 500, 500 and 200 ids.
  for (std::size_t at = 0; at < ids.size(); at += kClusterQueryChunk) {
    const std::size_t n = std::min(kClusterQueryChunk, ids.size() - at);
    read_chunk(conn, std::span<const std::int64_t>(ids).subspan(at, n), pairs);
  }
  for (auto& [category_id, colors] : pairs) {
    auto clusters = cluster_colors(std::move(colors));
    // A category whose pairs all had counts below 1 yields no clusters and is left out of the map.
    if (!clusters.empty()) out.emplace(category_id, std::move(clusters));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::string>> collect_pair_rows(SQLite::Statement& q) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  while (q.executeStep()) out.emplace_back(db::column_i64(q, 0), db::column_text(q, 1));
  return out;
}

}  // namespace tessary::face
