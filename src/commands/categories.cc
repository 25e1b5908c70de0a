/*
 * Registers the category, subcategory and subject-list commands over the people layer. Each body
 * decodes its arguments, takes the writer connection for its statements and converts the result to
 * JSON. Lists of records go through json_list, while subject lists, counts and external ids are
 * converted whole from what the people functions return.
 */
#include "commands/categories.h"

#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.h"
#include "people/categories.h"
#include "people/subject_lists.h"

namespace tessary {
namespace {

// Turns any vector of people records into a JSON array, calling to_json once per element in order;
// an empty vector gives [].
template <class T>
ipc::Json json_list(const std::vector<T>& rows) {
  ipc::Json out = ipc::Json::array();
  for (const auto& row : rows) out.push_back(people::to_json(row));
  return out;
}

ipc::Json categories_list(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  // Even this read takes the writer, and w is held until the function returns.
  auto w = pool.writer();
  return json_list(people::list_categories(*w, organization_id));
}

ipc::Json categories_create(const Call& c) {
  db::DbPool& pool = c.db();
  // The payload is decoded before the writer is taken, so a malformed payload fails without
  // holding it.
  const auto payload = c.args.get<people::NewCategory>("payload");
  auto w = pool.writer();
  return people::to_json(people::create_category(*w, payload));
}

ipc::Json categories_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::UpdateCategory>("payload");
  auto w = pool.writer();
  // Answers with the updated record that update_category returns.
  return people::to_json(people::update_category(*w, payload));
}

ipc::Json categories_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  people::delete_category(*w, id);
  // A delete answers with JSON null.
  return nullptr;
}

ipc::Json subcategories_list(const Call& c) {
  db::DbPool& pool = c.db();
  const auto category_id = c.args.get<std::int64_t>("categoryId");
  auto w = pool.writer();
  // Lists the subcategories of one category, by its id.
  return json_list(people::list_subcategories(*w, category_id));
}

ipc::Json subcategories_list_by_org(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  auto w = pool.writer();
  // Lists every subcategory of an organization, across all of its categories.
  return json_list(people::list_subcategories_by_org(*w, organization_id));
}

ipc::Json subcategories_create(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::NewSubcategory>("payload");
  auto w = pool.writer();
  return people::to_json(people::create_subcategory(*w, payload));
}

ipc::Json subcategories_update(const Call& c) {
  db::DbPool& pool = c.db();
  const auto payload = c.args.get<people::UpdateSubcategory>("payload");
  auto w = pool.writer();
  return people::to_json(people::update_subcategory(*w, payload));
}

ipc::Json subcategories_delete(const Call& c) {
  db::DbPool& pool = c.db();
  const auto id = c.args.get<std::int64_t>("id");
  auto w = pool.writer();
  people::delete_subcategory(*w, id);
  return nullptr;
}

ipc::Json subjects_list_by_category(const Call& c) {
  db::DbPool& pool = c.db();
  const auto category_id = c.args.get<std::int64_t>("categoryId");
  auto w = pool.writer();
  // Subject lists are converted whole by people::to_json, not element by element through
  // json_list.
  return people::to_json(people::list_subjects_by_category(*w, category_id));
}

ipc::Json subjects_list_by_subcategory(const Call& c) {
  db::DbPool& pool = c.db();
  const auto subcategory_id = c.args.get<std::int64_t>("subcategoryId");
  auto w = pool.writer();
  return people::to_json(people::list_subjects_by_subcategory(*w, subcategory_id));
}

ipc::Json subjects_list_uncategorized(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  auto w = pool.writer();
  // Uncategorized subjects are found by organization, not by category.
  return people::to_json(people::list_uncategorized_subjects(*w, organization_id));
}

ipc::Json subjects_count_uncategorized(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  auto w = pool.writer();
  // The count converts straight to a JSON value, with no wrapping object.
  return people::count_uncategorized_subjects(*w, organization_id);
}

ipc::Json subjects_external_ids_with_prefix(const Call& c) {
  db::DbPool& pool = c.db();
  const auto organization_id = c.args.get<std::int64_t>("organizationId");
  const auto prefix = c.args.get<std::string>("prefix");
  auto w = pool.writer();
  // The matching external ids go straight into the JSON result through its own conversion.
  return people::external_ids_with_prefix(*w, organization_id, prefix);
}

}  // namespace

// Each string is the name a call is dispatched under, paired with one body above.
void register_categories_commands(CommandTable& table) {
  table.add("categories_list", categories_list);
  table.add("categories_create", categories_create);
  table.add("categories_update", categories_update);
  table.add("categories_delete", categories_delete);
  table.add("subcategories_list", subcategories_list);
  table.add("subcategories_list_by_org", subcategories_list_by_org);
  table.add("subcategories_create", subcategories_create);
  table.add("subcategories_update", subcategories_update);
  table.add("subcategories_delete", subcategories_delete);
  table.add("subjects_list_by_category", subjects_list_by_category);
  table.add("subjects_list_by_subcategory", subjects_list_by_subcategory);
  table.add("subjects_list_uncategorized", subjects_list_uncategorized);
  table.add("subjects_count_uncategorized", subjects_count_uncategorized);
  table.add("subjects_external_ids_with_prefix", subjects_external_ids_with_prefix);
}

}  // namespace tessary
