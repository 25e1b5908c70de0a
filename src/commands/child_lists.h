// Command bodies for the child tables of a roster or code set: list the children of the
// parent named by an argument, and replace them all with a decoded list. The list and the
// replace run on the writer connection; the replace decodes every element before it takes
// the lock and keeps the lock for its whole transaction.
#pragma once

#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "db/pool.h"
#include "dispatcher.h"

namespace tessary {

// The records `list` gives for the parent id under the argument `key`, each through
// `to_json`, as a JSON array.
template <class Record>
CommandBody list_children(const char* key,
                          std::vector<Record> (*list)(SQLite::Database&, std::int64_t)) {
  return [key, list](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    const auto parent_id = c.args.get<std::int64_t>(key);
    std::vector<Record> records;
    {
      auto w = pool.writer();
      records = list(*w, parent_id);
    }
    ipc::Json out = ipc::Json::array();
    for (const auto& r : records) out.push_back(to_json(r));
    return out;
  };
}

// Replaces the children of the parent id under `key` with the list under `items`; null.
template <class Input>
CommandBody replace_children_of(const char* key, const char* items,
                                void (*replace)(SQLite::Database&, std::int64_t,
                                                const std::vector<Input>&)) {
  return [key, items, replace](const Call& c) -> ipc::Json {
    db::DbPool& pool = c.db();
    const auto parent_id = c.args.get<std::int64_t>(key);
    const auto elements = c.args.get<std::vector<Input>>(items);
    auto w = pool.writer();
    replace(*w, parent_id, elements);
    return nullptr;
  };
}

}  // namespace tessary
