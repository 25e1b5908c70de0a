// The review actions and the references experiment through the command table, on a real
// migrated database. Rows are seeded by SQL with fixed ids, so a table of cases can name
// them; embeddings are hand-built unit vectors so the reference gate's answers are known.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "face/embedding.h"
#include "support/command_fixture.h"

namespace tessary::testing {

// The 512-dimensional vector with `a` on axis 0 and `b` on axis 1, as a stored blob.
inline std::vector<std::uint8_t> blob2(float a, float b) {
  std::vector<float> v(face::kEmbeddingDims, 0.0f);
  v[0] = a;
  v[1] = b;
  return face::embedding_to_blob(v);
}

// An SQL blob literal.
inline std::string sql_blob(const std::vector<std::uint8_t>& bytes) {
  std::string out = "x'";
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out + "'";
}

class ReviewDb : public ::testing::Test, public CommandFixture {
 protected:
  void exec(const std::string& sql) { db().writer()->exec(sql); }

  std::int64_t scalar(const std::string& sql) {
    auto w = db().writer();
    return w->execAndGet(sql).getInt64();
  }

  std::optional<std::string> text(const std::string& sql) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    if (!q.executeStep() || q.getColumn(0).isNull()) return std::nullopt;
    return q.getColumn(0).getString();
  }

  // Rows of a query as text, columns joined by '|' (NULL as "∅"), in query order.
  std::vector<std::string> rows(const std::string& sql) {
    auto w = db().writer();
    SQLite::Statement q(*w, sql);
    std::vector<std::string> out;
    while (q.executeStep()) {
      std::string row;
      for (int i = 0; i < q.getColumnCount(); ++i) {
        if (i > 0) row += "|";
        row += q.getColumn(i).isNull() ? "∅" : q.getColumn(i).getString();
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // Every row the review actions may write, for "nothing changed" checks.
  std::vector<std::string> written_state() {
    std::vector<std::string> all;
    for (const char* sql :
         {"SELECT id, photo_id, matched_subject_id, match_source, confirmed_at, "
          "confirmed_threshold FROM face_detections ORDER BY id",
          "SELECT id, photo_id, subject_id, source, confidence FROM photo_subjects ORDER BY id",
          "SELECT id, subject_id, source_image_path, quality_score, model_version, "
          "hex(embedding) FROM face_embeddings ORDER BY id",
          "SELECT id, category_id, color_rgb, face_detection_id, source FROM "
          "category_color_samples ORDER BY id"}) {
      for (auto& r : rows(sql)) all.push_back(std::move(r));
      all.push_back("--");
    }
    return all;
  }

  // (subject, source) of each credit of a photo.
  std::set<std::pair<std::int64_t, std::string>> credits(std::int64_t photo_id) {
    std::set<std::pair<std::int64_t, std::string>> out;
    auto w = db().writer();
    SQLite::Statement q(*w, "SELECT subject_id, source FROM photo_subjects WHERE photo_id = ?1");
    q.bind(1, photo_id);
    while (q.executeStep()) out.emplace(q.getColumn(0).getInt64(), q.getColumn(1).getString());
    return out;
  }

  std::string source_of(std::int64_t detection_id) {
    return text(fmt::format("SELECT match_source FROM face_detections WHERE id = {}", detection_id))
        .value_or("<none>");
  }
};

}  // namespace tessary::testing
