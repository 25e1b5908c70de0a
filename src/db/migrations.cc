/*
 * Joins the three script groups, in order, into one list that is built on the first call and then
 * kept.
 */
#include "db/migrations.h"

namespace tessary::db {

std::span<const std::string_view> schema_migrations() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v;
    append_core_migrations(v);
    append_roster_migrations(v);
    append_late_migrations(v);
    return v;
  }();
  return all;
}

}  // namespace tessary::db
