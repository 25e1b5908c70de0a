// Searching the photo index by the people, keywords, title, headline and description of
// the files, their folder and their date (capture time, else modification time), newest
// first. Text filters are substrings matched with LIKE against the lower-cased columns;
// "%" and "_" in a search text keep their LIKE meaning. The folder filter is exact: its
// text is escaped and compared case-sensitively.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipc/decode.h"
#include "photo_index/store.h"

namespace tessary::db {
class DbPool;
}

namespace tessary::photo_index {

inline constexpr uint32_t kDefaultLimit = 2000;
inline constexpr uint32_t kMaxLimit = 10000;

struct IndexQuery {
  std::optional<std::string> anywhere;
  std::optional<std::string> persons;
  std::optional<std::string> keywords;
  std::optional<std::string> title;
  std::optional<std::string> headline;
  std::optional<std::string> description;
  std::optional<std::string> folder;
  std::optional<int64_t> date_from;
  std::optional<int64_t> date_to;
  std::optional<uint32_t> limit;
};

// Runs the query on the writer connection and returns the matching rows.
std::vector<IndexEntry> search_index(db::DbPool& pool, const IndexQuery& query);

}  // namespace tessary::photo_index

namespace tessary::ipc {
template <>
struct Decoder<photo_index::IndexQuery> {
  static photo_index::IndexQuery decode(const Json& v);
};
}  // namespace tessary::ipc
