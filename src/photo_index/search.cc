/*
 * Builds one SELECT over photo_index from whichever IndexQuery filters are set, collecting
 * numbered parameters in order, then binds them and reads the rows newest first. Text filters are
 * trimmed and lower-cased, and blank ones add no condition.
 */
#include "photo_index/search.h"

#include <algorithm>
#include <variant>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/utf8.h"
#include "db/pool.h"

namespace tessary::photo_index {

std::vector<IndexEntry> search_index(db::DbPool& pool, const IndexQuery& q) {
  std::string sql =
      "SELECT file_path, mtime, file_size, capture_at, persons, keywords, title, headline, "
      "description FROM photo_index WHERE 1=1";
  std::vector<std::variant<std::string, int64_t>> params;
  // The number the next pushed parameter will take; each clause takes its number before pushing,
  // so ?N and params[N-1] stay in step.
  auto next = [&params] { return static_cast<int>(params.size()) + 1; };

  if (q.anywhere) {
    std::string text = lower(utf8::trim(*q.anywhere));
    if (!text.empty()) {
      // One parameter serves all five columns through ?{0}: " Anna " becomes ?1 = "%anna%", tested
      // against each column.
      sql += fmt::format(
          " AND (persons_lc LIKE ?{0} OR keywords_lc LIKE ?{0} OR title_lc LIKE ?{0} OR "
          "headline_lc LIKE ?{0} OR description_lc LIKE ?{0})",
          next());
      params.emplace_back("%" + text + "%");
    }
  }
  const std::pair<const std::optional<std::string>*, const char*> fields[] = {
      {&q.persons, "persons_lc"},
      {&q.keywords, "keywords_lc"},
      {&q.title, "title_lc"},
      {&q.headline, "headline_lc"},
      {&q.description, "description_lc"}};
  for (const auto& [value, column] : fields) {
    if (!*value) continue;
    std::string text = lower(utf8::trim(**value));
    if (text.empty()) continue;
    sql += fmt::format(" AND {} LIKE ?{}", column, next());
    params.emplace_back("%" + text + "%");
  }
  if (q.folder && !utf8::trim(*q.folder).empty()) {
    std::string folder = *q.folder;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    std::string prefix = folder + "/";
    int like = next();
    sql += " AND " + below_folder_sql(like, like + 1);
    params.emplace_back(escape_like(prefix) + "%");
    params.emplace_back(prefix);
  }
  if (q.date_from) {
    // Both bounds are inclusive and compare the capture time, or mtime when there is none.
    sql += fmt::format(" AND COALESCE(capture_at, mtime) >= ?{}", next());
    params.emplace_back(*q.date_from);
  }
  if (q.date_to) {
    sql += fmt::format(" AND COALESCE(capture_at, mtime) <= ?{}", next());
    params.emplace_back(*q.date_to);
  }
  sql += fmt::format(" ORDER BY COALESCE(capture_at, mtime) DESC LIMIT ?{}", next());
  // A missing limit gives 2000 and a larger one is cut to 10000; a limit of 0 binds LIMIT 0 and
  // returns no rows.
  params.emplace_back(
      static_cast<int64_t>(q.limit ? std::min(*q.limit, kMaxLimit) : kDefaultLimit));

  std::vector<IndexEntry> out;
  auto conn = pool.writer();
  SQLite::Statement st(*conn, sql);
  for (size_t i = 0; i < params.size(); ++i) {
    // Binds each value as text or integer by the type it holds, at position i + 1.
    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  auto opt_text = [&st](int col) -> std::optional<std::string> {
    auto c = st.getColumn(col);
    if (c.isNull()) return std::nullopt;
    return c.getString();
  };
  while (st.executeStep()) {
    IndexEntry e;
    e.file_path = st.getColumn(0).getString();
    e.mtime = st.getColumn(1).getInt64();
    e.file_size = st.getColumn(2).getInt64();
    if (!st.getColumn(3).isNull()) e.capture_at = st.getColumn(3).getInt64();
    // Result columns 4 to 8 fill fields 0 to 4 in the order persons, keywords, title, headline,
    // description; a NULL column leaves its field empty.
    for (int i = 0; i < 5; ++i) e.fields[static_cast<size_t>(i)] = opt_text(4 + i);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessary::photo_index

namespace tessary::ipc {

// Reads each query key into the member of the same name.
photo_index::IndexQuery Decoder<photo_index::IndexQuery>::decode(const Json& v) {
  photo_index::IndexQuery q;
  RecordReader r(v, "IndexQuery", 10);
  r.field("anywhere", q.anywhere);
  r.field("persons", q.persons);
  r.field("keywords", q.keywords);
  r.field("title", q.title);
  r.field("headline", q.headline);
  r.field("description", q.description);
  r.field("folder", q.folder);
  r.field("date_from", q.date_from);
  r.field("date_to", q.date_to);
  r.field("limit", q.limit);
  r.finish();
  return q;
}

}  // namespace tessary::ipc
